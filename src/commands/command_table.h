#pragma once
// The thirteen commands of the page: one declarative table of name, arguments and body, shared
// by every host of the engine (the desktop shell and the headless console). A host supplies the
// context values; this layer takes the arguments, runs the body and answers it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "recorder/platform.h"
#include "recorder/recorder.h"
#include "service/service.h"
#include "service/updater.h"

namespace dp::service {
// The desktop as the service commands see it (windows, restart); defined beside those commands.
class ServicePlatform;
}  // namespace dp::service

namespace dp::commands {

// One value a command takes: a context value the host supplies, or a JSON argument by key.
struct Binding {
    enum class Kind {
        App,          // the application handle ("app"): the host's platforms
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

// What the host supplies beside the JSON arguments. A null state stands for one that is not
// registered; the call is then refused with the missing-state text.
struct CallContext {
    std::string window;  // label of the calling window
    std::shared_ptr<recorder::Recorder> recorder;
    std::shared_ptr<service::Service> service;
    std::shared_ptr<recorder::Platform> platform;
    // For the service commands' bodies; a host may leave it null until they use it.
    std::shared_ptr<service::ServicePlatform> service_platform;
    // The updater's settings from the host's configuration; without them no updater can be
    // built.
    std::optional<service::UpdaterSettings> updater;
};

using ArgValue = std::variant<std::string, std::uint32_t, std::optional<std::uint32_t>, bool>;

// A call with its context values and arguments taken, ready for the body. Any thread.
struct Call {
    std::string window;
    std::shared_ptr<recorder::Recorder> recorder;
    std::shared_ptr<service::Service> service;
    std::shared_ptr<recorder::Platform> recorder_platform;
    std::shared_ptr<service::ServicePlatform> service_platform;
    std::optional<service::UpdaterSettings> updater;
    std::map<std::string_view, ArgValue> args;

    // Arguments by key; the binding guarantees that each is present with its type.
    const std::string& text(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;
    bool boolean(std::string_view key) const;
    // The desktop as the recording engine sees it; throws when the host supplied none.
    recorder::Platform& platform() const;
    // The desktop as the service commands see it; throws when the host supplied none.
    service::ServicePlatform& desktop() const;
    // The updater's settings; empty ones (no key) when the host supplied none.
    const service::UpdaterSettings& updater_settings() const;
};

using CommandBody = std::function<Result<base::Json>(const Call&)>;
// The same answer as compact JSON text, for a body whose answer is large and mostly the same
// from call to call: it is then handed on without being copied and written anew.
using CommandTextBody = std::function<Result<std::shared_ptr<const std::string>>(const Call&)>;

struct CommandSpec {
    std::string_view name;
    std::vector<Binding> bindings;  // taken in this order; the first failure is reported
    CommandBody body;
    CommandTextBody text_body = nullptr;  // optional
};

std::span<const CommandSpec> command_table();

// The command named exactly `name` (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// Takes the context values and the arguments as `spec` lists them; the failure is the text
// for a missing state, a missing key or a mistyped argument.
Result<Call> bind_call(const CommandSpec& spec, const base::Json& args, const CallContext& context);

// Binds the call and runs the body: its answer, the binding's refusal, or the command-failed
// text when the body throws. May block for as long as the body does.
Result<base::Json> run_command(const CommandSpec& spec, const base::Json& args,
                               const CallContext& context);

// As run_command, answering the compact JSON text of the answer, for hosts that pass it on as
// text.
Result<std::shared_ptr<const std::string>> run_command_text(const CommandSpec& spec,
                                                            const base::Json& args,
                                                            const CallContext& context);

}  // namespace dp::commands
