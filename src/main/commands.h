#pragma once
// The shell's side of the commands: the dispatcher the shell calls for every call of the page,
// and the desktop the recording engine sees through the shell. The table itself lives in
// commands/command_table.h.

#include <optional>
#include <string>

#include "commands/command_table.h"
#include "recorder/platform.h"
#include "shell/invoke.h"

namespace dp::app {

// The context values of a call as the shell supplies them: the calling window, the states
// registered with the application and the shell's platform.
commands::CallContext call_context(const shell::Invoke& invoke);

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
