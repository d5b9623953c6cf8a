#pragma once
// The thirteen commands of the page: one declarative table of name, arguments and body, and
// the dispatcher the shell calls for every call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "recorder/platform.h"
#include "recorder/recorder.h"
#include "service/service.h"
#include "shell/invoke.h"

namespace dp::app {

// One value a command takes: a context value the shell supplies, or a JSON argument by key.
struct Binding {
    enum class Kind {
        App,          // the application handle ("app")
        Recorder,     // the Recorder state ("state")
        Service,      // the Service state ("service")
        Window,       // the calling window ("window")
        Text,         // a JSON string
        U32,          // a JSON integer from 0 to 4,294,967,295
        OptionalU32,  // as U32, or absent or null for none
        Bool,         // a JSON boolean
    };
    Kind kind;
    std::string_view key;
};

using ArgValue = std::variant<std::string, std::uint32_t, std::optional<std::uint32_t>, bool>;

// A call with its context values and arguments taken, ready for the body. Any thread.
struct Call {
    std::string_view command;
    shell::AppHandle app;
    std::string window;
    std::shared_ptr<recorder::Recorder> recorder;
    std::shared_ptr<service::Service> service;
    std::map<std::string_view, ArgValue> args;

    // Arguments by key; the binding guarantees that each is present with its type.
    const std::string& text(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;
    bool boolean(std::string_view key) const;
    // The desktop as the recording engine sees it.
    recorder::Platform& platform() const;

private:
    mutable std::shared_ptr<recorder::Platform> platform_;
};

using CommandBody = std::function<Result<base::Json>(const Call&)>;

struct CommandSpec {
    std::string_view name;
    std::vector<Binding> bindings;  // taken in this order; the first failure is reported
    CommandBody body;
};

std::span<const CommandSpec> command_table();

// Takes the context values and arguments of `invoke` as `spec` lists them; the failure is the
// shell's text for a missing state, a missing key or a mistyped argument.
Result<Call> bind_call(const CommandSpec& spec, const shell::Invoke& invoke);

// The shell's command handler. Runs on the main thread and never blocks: on a name of the
// table (compared byte for byte) it moves the call into a task on the task pool and answers
// true; otherwise it leaves the call alone and answers false.
bool dispatch_command(shell::Invoke& invoke);

// The recording engine's view of the desktop, carried out by the shell.
class ShellPlatform : public recorder::Platform {
public:
    explicit ShellPlatform(shell::AppHandle app) : app_(std::move(app)) {}
    bool allow_file(const std::string& path) override;
    bool reveal_file(const std::string& path) override;
    std::optional<std::string> pick_folder(const std::string& title) override;

private:
    shell::AppHandle app_;
};

}  // namespace dp::app
