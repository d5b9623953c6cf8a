/*
 * Holds the command table and carries a call through it: a host finds the entry by name and hands
 * it to run_command or run_command_text. Both go through run_bound, where bind_call turns the
 * entry's bindings into a Call, stopping at the first refusal, and the body then reads its values
 * from that Call. An entry's bindings and its body must agree, because the bodies use states and
 * arguments without checking them again. The table is built once and not changed afterwards, so
 * calls share no mutable state here.
 */
#include "commands/command_table.h"

#include <stdexcept>

#include "commands/command_args.h"
#include "commands/texts.h"
#include "recorder/folder_choice.h"
#include "recorder/library.h"
#include "recorder/start_recording.h"
#include "recorder/volumes.h"
#include "service/native_player.h"
#include "service/service_lookup.h"
#include "service/update_commands.h"

namespace dp::commands {

namespace {

using Kind = Binding::Kind;

constexpr Binding app{Kind::App, "app"};
constexpr Binding state{Kind::Recorder, "state"};
// The name does not hide the namespace: lookup before `::` ignores variables, so
// service::desktop_service below still reaches the function.
constexpr Binding service{Kind::Service, "service"};
constexpr Binding window{Kind::Window, "window"};
// Binding keeps only a view of the key, so the text must outlive the table; the entries pass
// string literals.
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

// Built on first use, which C++ makes thread-safe for a local static. A body that dereferences
// c.recorder or c.service must list `state` or `service`, since bind_call fills and null-checks
// those pointers only for these bindings. Likewise, each key a body reads must be bound under the
// same spelling and type.
const std::vector<CommandSpec>& table() {
    static const std::vector<CommandSpec> commands = {
        {"recording_status",
         {app, state},
         [](const Call& c) { return recorder::recording_status(*c.recorder); }},
        {"recording_volumes", {}, [](const Call&) { return recorder::recording_volumes(); }},
        {"list_recordings",
         {app, state},
         [](const Call& c) { return recorder::list_recordings(*c.recorder); },
         [](const Call& c) -> Result<std::shared_ptr<const std::string>> {
             auto listing = recorder::current_listing(*c.recorder);
             if (!listing) return listing.failure();
             // Shares the listing's text: it lives as long as the listing does.
             return std::shared_ptr<const std::string>(*listing, &(*listing)->text);
         }},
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
             // The values are matched by position, not by key. `format` stands fourth here though
             // it is bound last, and the first four are all text, so swapping two of them would
             // still compile.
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
             // A successful start is answered with JSON null; only a refusal carries a sentence.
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
        {"desktop_service",
         {text("origin"), service},
         [](const Call& c) { return service::desktop_service(*c.service, c.text("origin")); }},
        {"open_native_player",
         {window},
         [](const Call& c) { return service::open_native_player(c.desktop(), c.window); }},
        {"check_desktop_update",
         {app, service},
         [](const Call& c) {
             return service::check_desktop_update(*c.service, c.updater_settings());
         }},
        {"install_desktop_update",
         {app, service, state},
         [](const Call& c) {
             return service::install_desktop_update(*c.service, *c.recorder, c.desktop(),
                                                    c.updater_settings());
         }},
    };
    return commands;
}

}  // namespace

// The reference points into this Call's map and must not outlive it. An unbound key makes at()
// throw and a key bound as another type makes std::get throw; under run_bound both end as the
// command-failed text.
const std::string& Call::text(std::string_view key) const {
    return std::get<std::string>(args.at(key));
}
std::uint32_t Call::u32(std::string_view key) const {
    return std::get<std::uint32_t>(args.at(key));
}
// The key is in the map even when the caller left the argument out, because bind_call stores the
// empty optional. Reading such a key with u32() would throw, as the two are different alternatives
// of ArgValue.
std::optional<std::uint32_t> Call::optional_u32(std::string_view key) const {
    return std::get<std::optional<std::uint32_t>>(args.at(key));
}
bool Call::boolean(std::string_view key) const {
    return std::get<bool>(args.at(key));
}

recorder::Platform& Call::platform() const {
    // run_bound catches this and answers the fixed command-failed text, so the message here does
    // not reach the caller.
    if (!recorder_platform) throw std::logic_error("no platform for the recording engine");
    return *recorder_platform;
}

const service::UpdaterSettings& Call::updater_settings() const {
    // Static, so that the reference returned for a call without settings stays valid after this
    // method ends.
    static const service::UpdaterSettings none;
    return updater ? *updater : none;
}

service::ServicePlatform& Call::desktop() const {
    if (!service_platform) throw std::logic_error("no platform for the service commands");
    return *service_platform;
}

std::span<const CommandSpec> command_table() {
    return table();
}

// Scans the table in order. The pointer stays valid until the program ends its statics, because
// the table's vector is never altered after it is built.
const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& spec : table()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// Walks the bindings in their listed order and returns at the first one that fails, so the order
// decides which refusal the caller sees: desktop_service lists `origin` before its state, and a
// call lacking both is refused for `origin`. The Call's map keys are views of the keys in `spec`,
// which therefore have to outlive the Call.
Result<Call> bind_call(const CommandSpec& spec, const base::Json& args,
                       const CallContext& context) {
    Call call;
    // The platforms are always at hand, as the application handle is in the shell.
    call.recorder_platform = context.platform;
    call.service_platform = context.service_platform;
    call.updater = context.updater;
    for (const Binding& b : spec.bindings) {
        switch (b.kind) {
            // Nothing is taken or checked for the application handle. A null platform shows up
            // only when the body asks for it through platform() or desktop(), which throw.
            case Kind::App:
                break;
            case Kind::Window:
                call.window = context.window;
                break;
            case Kind::Recorder:
                // The copied shared_ptr keeps the recorder alive for as long as the Call exists,
                // even if the host lets go of its own. The null check belongs here because bodies
                // dereference the pointer directly.
                call.recorder = context.recorder;
                if (!call.recorder) return fail(texts::missing_state(spec.name, b.key));
                break;
            case Kind::Service:
                call.service = context.service;
                if (!call.service) return fail(texts::missing_state(spec.name, b.key));
                break;
            case Kind::Text: {
                auto v = arg_text(args, spec.name, b.key);
                if (!v) return v.failure();
                call.args.emplace(b.key, std::move(*v));
                break;
            }
            case Kind::U32: {
                auto v = arg_u32(args, spec.name, b.key);
                if (!v) return v.failure();
                call.args.emplace(b.key, *v);
                break;
            }
            case Kind::OptionalU32: {
                auto v = arg_optional_u32(args, spec.name, b.key);
                if (!v) return v.failure();
                // `*v` unwraps the Result only, so what is stored is the optional itself, empty or
                // not.
                call.args.emplace(b.key, *v);
                break;
            }
            case Kind::Bool: {
                auto v = arg_bool(args, spec.name, b.key);
                if (!v) return v.failure();
                call.args.emplace(b.key, *v);
                break;
            }
        }
    }
    return call;
}

namespace {

// Binds the call and runs `run` on it, answering the command-failed text when anything throws:
// a body reports its failures as sentences, and a call must never be left unanswered.
template <class T, class Run>
Result<T> run_bound(const CommandSpec& spec, const base::Json& args, const CallContext& context,
                    Run&& run) {
    try {
        // Binding happens inside the try as well, so an exception while taking the arguments is
        // answered in the same way as one from the body.
        auto call = bind_call(spec, args, context);
        if (!call) return call.failure();
        return run(*call);
    } catch (...) {
        return fail(texts::kCommandFailed);
    }
}

}  // namespace

Result<base::Json> run_command(const CommandSpec& spec, const base::Json& args,
                               const CallContext& context) {
    // The lambda holds `spec` by reference, which works because run_bound calls it before
    // returning.
    return run_bound<base::Json>(spec, args, context,
                                 [&](const Call& call) { return spec.body(call); });
}

Result<std::shared_ptr<const std::string>> run_command_text(const CommandSpec& spec,
                                                            const base::Json& args,
                                                            const CallContext& context) {
    using Text = std::shared_ptr<const std::string>;
    return run_bound<Text>(spec, args, context, [&](const Call& call) -> Result<Text> {
        // A text body takes the place of the ordinary one, so an entry that has both must keep
        // their answers equivalent; list_recordings is the one that does. For the others the JSON
        // answer is written out on each call.
        if (spec.text_body) return spec.text_body(call);
        auto answer = spec.body(call);
        if (!answer) return answer.failure();
        return std::make_shared<const std::string>(base::to_compact(*answer));
    });
}

}  // namespace dp::commands
