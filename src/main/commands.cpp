/*
 * Takes a page's call off the main thread: the command is looked up by name, the call is moved
 * into a task on the pool, run there with a context gathered from the application, and answered
 * with the command's text or its error. The platform methods carry out the engine's desktop
 * requests through the application handle and reduce the shell's results to plain values.
 */
#include "main/commands.h"

#include "main/shell_service_platform.h"
#include "shell/app_context.h"

#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/runtime.h"
#include "commands/texts.h"

namespace dp::app {

namespace {

void run_call(const commands::CommandSpec& spec, shell::Invoke& invoke) {
    auto answer = commands::run_command_text(spec, invoke.args, call_context(invoke));
    if (answer) {
        invoke.responder.resolve_text(**answer);
    } else {
        invoke.responder.reject(answer.error());
    }
}

}  // namespace

commands::CallContext call_context(const shell::Invoke& invoke) {
    commands::CallContext context;
    context.window = invoke.window_label;
    context.recorder = invoke.app.state<recorder::Recorder>();
    context.service = invoke.app.state<service::Service>();
    context.platform = std::make_shared<ShellPlatform>(invoke.app);
    context.service_platform = std::make_shared<ShellServicePlatform>(invoke.app);
    // Without an application context the updater settings keep their default.
    if (const shell::AppContext* app = invoke.app.context()) {
        const shell::UpdaterConfig& section = app->config.updater;
        context.updater = service::updater_settings(section.pubkey, section.require_signed_version);
    }
    return context;
}

bool dispatch_command(shell::Invoke& invoke) {
    const commands::CommandSpec* spec = commands::find_command(invoke.command);
    if (!spec) return false;
    // Moved only once the name is known, since a false answer must leave the call intact. It is
    // shared so that the catch below can still answer it after spawn has thrown.
    auto call = std::make_shared<shell::Invoke>(std::move(invoke));
    try {
        base::task_pool().spawn([spec, call] { run_call(*spec, *call); });
    } catch (const std::system_error&) {
        // No thread could take the task; the page still gets an answer.
        call->responder.reject(commands::texts::kCommandFailed);
    }
    return true;
}

bool ShellPlatform::allow_file(const std::string& path) {
    return app_.allow_file(path).ok();
}

bool ShellPlatform::reveal_file(const std::string& path) {
    return app_.reveal_file(path).ok();
}

std::optional<std::string> ShellPlatform::pick_folder(const std::string& title) {
    auto picked = app_.pick_folder(title);
    // Thrown rather than returned as none, so that a picker that failed is not taken for an empty
    // answer.
    if (!picked) throw std::runtime_error("the folder picker could not be shown");
    return std::move(*picked);
}

}  // namespace dp::app
