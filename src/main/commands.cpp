#include "main/commands.h"

#include <stdexcept>

#include "base/runtime.h"
#include "main/texts.h"
#include "recorder/folder_choice.h"
#include "recorder/library.h"
#include "recorder/start_recording.h"
#include "recorder/volumes.h"
#include "shell/command_args.h"
#include "shell/texts.h"

namespace dp::app {

namespace {

using Kind = Binding::Kind;

constexpr Binding app{Kind::App, "app"};
constexpr Binding state{Kind::Recorder, "state"};
constexpr Binding service{Kind::Service, "service"};
constexpr Binding window{Kind::Window, "window"};
constexpr Binding text(std::string_view key) {
    return {Kind::Text, key};
}
constexpr Binding u32(std::string_view key) {
    return {Kind::U32, key};
}
constexpr Binding optional_u32(std::string_view key) {
    return {Kind::OptionalU32, key};
}
constexpr Binding boolean(std::string_view key) {
    return {Kind::Bool, key};
}

// The body of a command whose engine is not part of this build yet.
Result<base::Json> not_available(const Call&) {
    return fail(texts::kNotAvailable);
}

const std::vector<CommandSpec>& table() {
    static const std::vector<CommandSpec> commands = {
        {"recording_status",
         {app, state},
         [](const Call& c) { return recorder::recording_status(*c.recorder); }},
        {"recording_volumes", {}, [](const Call&) { return recorder::recording_volumes(); }},
        {"list_recordings",
         {app, state},
         [](const Call& c) { return recorder::list_recordings(*c.recorder); }},
        {"choose_recording_folder",
         {app, state},
         [](const Call& c) {
             return recorder::choose_recording_folder(c.platform(), *c.recorder);
         }},
        {"start_recording",
         {app, state, service, text("url"), text("channel"), text("program"),
          optional_u32("durationMinutes"), u32("activeConnections"), u32("maxConnections"),
          boolean("remux"), text("format")},
         [](const Call& c) -> Result<base::Json> {
             recorder::StartRequest request{c.text("url"),
                                            c.text("channel"),
                                            c.text("program"),
                                            c.text("format"),
                                            c.optional_u32("durationMinutes"),
                                            c.u32("activeConnections"),
                                            c.u32("maxConnections"),
                                            c.boolean("remux")};
             auto started = recorder::start_recording_checked(*c.service, *c.recorder, request);
             if (!started) return started.failure();
             return base::Json(nullptr);
         }},
        {"stop_recording",
         {state},
         [](const Call& c) -> Result<base::Json> { return recorder::stop_recording(*c.recorder); }},
        {"recording_path",
         {app, state, text("name")},
         [](const Call& c) {
             return recorder::recording_path(c.platform(), *c.recorder, c.text("name"));
         }},
        {"reveal_recording",
         {app, state, text("name")},
         [](const Call& c) {
             return recorder::reveal_recording(c.platform(), *c.recorder, c.text("name"));
         }},
        {"delete_recording",
         {app, state, text("name")},
         [](const Call& c) { return recorder::delete_recording(*c.recorder, c.text("name")); }},
        {"desktop_service", {text("origin"), service}, not_available},
        {"open_native_player", {window}, not_available},
        {"check_desktop_update", {app, service}, not_available},
        {"install_desktop_update", {app, service, state}, not_available},
    };
    return commands;
}

void run_call(const CommandSpec& spec, shell::Invoke& invoke) {
    auto call = bind_call(spec, invoke);
    if (!call) {
        invoke.responder.reject(call.error());
        return;
    }
    Result<base::Json> answer = fail(texts::kCommandFailed);
    try {
        answer = spec.body(*call);
    } catch (...) {
        // A body reports its failures as sentences; anything thrown is answered as a failure
        // of the command rather than left unanswered.
    }
    if (answer) {
        invoke.responder.resolve(*answer);
    } else {
        invoke.responder.reject(answer.error());
    }
}

}  // namespace

const std::string& Call::text(std::string_view key) const {
    return std::get<std::string>(args.at(key));
}
std::uint32_t Call::u32(std::string_view key) const {
    return std::get<std::uint32_t>(args.at(key));
}
std::optional<std::uint32_t> Call::optional_u32(std::string_view key) const {
    return std::get<std::optional<std::uint32_t>>(args.at(key));
}
bool Call::boolean(std::string_view key) const {
    return std::get<bool>(args.at(key));
}

recorder::Platform& Call::platform() const {
    if (!platform_) platform_ = std::make_shared<ShellPlatform>(app);
    return *platform_;
}

std::span<const CommandSpec> command_table() {
    return table();
}

Result<Call> bind_call(const CommandSpec& spec, const shell::Invoke& invoke) {
    Call call;
    call.command = spec.name;
    // The handle is always at hand: states and the platform are reached through it.
    call.app = invoke.app;
    for (const Binding& b : spec.bindings) {
        switch (b.kind) {
            case Kind::App:
                break;
            case Kind::Window:
                call.window = invoke.window_label;
                break;
            case Kind::Recorder:
                call.recorder = invoke.app.state<recorder::Recorder>();
                if (!call.recorder) return fail(shell::texts::missing_state(spec.name, b.key));
                break;
            case Kind::Service:
                call.service = invoke.app.state<service::Service>();
                if (!call.service) return fail(shell::texts::missing_state(spec.name, b.key));
                break;
            case Kind::Text: {
                auto v = shell::arg_text(invoke.args, spec.name, b.key);
                if (!v) return v.failure();
                call.args.emplace(b.key, std::move(*v));
                break;
            }
            case Kind::U32: {
                auto v = shell::arg_u32(invoke.args, spec.name, b.key);
                if (!v) return v.failure();
                call.args.emplace(b.key, *v);
                break;
            }
            case Kind::OptionalU32: {
                auto v = shell::arg_optional_u32(invoke.args, spec.name, b.key);
                if (!v) return v.failure();
                call.args.emplace(b.key, *v);
                break;
            }
            case Kind::Bool: {
                auto v = shell::arg_bool(invoke.args, spec.name, b.key);
                if (!v) return v.failure();
                call.args.emplace(b.key, *v);
                break;
            }
        }
    }
    return call;
}

bool dispatch_command(shell::Invoke& invoke) {
    for (const CommandSpec& spec : table()) {
        if (spec.name != invoke.command) continue;
        auto call = std::make_shared<shell::Invoke>(std::move(invoke));
        base::task_pool().spawn([&spec, call] { run_call(spec, *call); });
        return true;
    }
    return false;
}

bool ShellPlatform::allow_file(const std::string& path) {
    return app_.allow_file(path).ok();
}

bool ShellPlatform::reveal_file(const std::string& path) {
    return app_.reveal_file(path).ok();
}

std::optional<std::string> ShellPlatform::pick_folder(const std::string& title) {
    auto picked = app_.pick_folder(title);
    if (!picked) throw std::runtime_error("the folder picker could not be shown");
    return std::move(*picked);
}

}  // namespace dp::app
