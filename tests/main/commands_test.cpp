#include "main/commands.h"

#include <gtest/gtest.h>

#include "fake_app.h"
#include "main/texts.h"
#include "shell/texts.h"

namespace dp::app {
namespace {

using base::Json;
using test::FakePlatform;
using test::Outcome;

struct World {
    std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
    std::shared_ptr<recorder::Recorder> recorder =
        std::make_shared<recorder::Recorder>(recorder::new_recorder());
    std::shared_ptr<service::Service> service = std::make_shared<service::Service>();
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();

    explicit World(bool with_states = true) {
        if (with_states) {
            states->manage(recorder);
            states->manage(service);
        }
    }
    shell::AppHandle app() const { return shell::AppHandle(states, platform); }

    shell::Invoke call(std::string command, Json args, Outcome& outcome) const {
        shell::Invoke invoke;
        invoke.command = std::move(command);
        invoke.args = std::move(args);
        invoke.window_label = "main";
        invoke.webview_label = "main";
        invoke.app = app();
        invoke.responder = outcome.responder();
        return invoke;
    }
};

const CommandSpec& spec_of(std::string_view name) {
    for (const auto& spec : command_table()) {
        if (spec.name == name) return spec;
    }
    throw std::runtime_error("no such command");
}

Json valid_start() {
    return Json{{"url", "https://panel.example/live/u/p/1.ts"},
                {"channel", "News"},
                {"program", "Live"},
                {"durationMinutes", 30},
                {"activeConnections", 0},
                {"maxConnections", 1},
                {"remux", false},
                {"format", "ts"}};
}

TEST(CommandTable, HoldsTheThirteenCommandsWithTheirArgumentsInOrder) {
    std::vector<std::string_view> names;
    for (const auto& spec : command_table()) names.push_back(spec.name);
    EXPECT_EQ(names,
              (std::vector<std::string_view>{
                  "recording_status", "recording_volumes", "list_recordings",
                  "choose_recording_folder", "start_recording", "stop_recording", "recording_path",
                  "reveal_recording", "delete_recording", "desktop_service", "open_native_player",
                  "check_desktop_update", "install_desktop_update"}));
    std::vector<std::string_view> start_keys;
    for (const auto& b : spec_of("start_recording").bindings) start_keys.push_back(b.key);
    EXPECT_EQ(start_keys,
              (std::vector<std::string_view>{"app", "state", "service", "url", "channel", "program",
                                             "durationMinutes", "activeConnections",
                                             "maxConnections", "remux", "format"}));
    // The lookup takes its origin before its state.
    EXPECT_EQ(spec_of("desktop_service").bindings.front().key, "origin");
}

TEST(Dispatch, LeavesNamesThatMatchNoCommandExactly) {
    World world;
    for (std::string name : {"Start_recording", "start_recording ", " start_recording",
                             "START_RECORDING", "", "window:title", "recording-status"}) {
        Outcome outcome;
        shell::Invoke invoke = world.call(name, valid_start(), outcome);
        EXPECT_FALSE(dispatch_command(invoke)) << name;
        // The call is still the shell's, to reject with its own text.
        EXPECT_FALSE(outcome.answered()) << name;
        invoke.responder.reject(shell::texts::unknown_command(name));
        EXPECT_EQ(outcome.wait().second, "Command `" + name + "` was not found.");
    }
}

TEST(Dispatch, RunsTheBodyOnThePoolAndAnswersIt) {
    World world;
    Outcome outcome;
    shell::Invoke invoke = world.call("stop_recording", Json::object(), outcome);
    ASSERT_TRUE(dispatch_command(invoke));
    EXPECT_EQ(outcome.wait(), std::make_pair(true, std::string("null")));
    EXPECT_NE(outcome.thread(), std::this_thread::get_id());
}

TEST(Dispatch, CallsRunAtOnceAsSeparateTasks) {
    // Two stops while a recording runs both wait for it; a third command still answers.
    World world;
    auto recording = recorder::new_recording("/rec/News.ts");
    recorder::lock_recorder_state(*world.recorder)->active = std::move(recording.active);
    Outcome first, second, volumes;
    shell::Invoke a = world.call("stop_recording", Json::object(), first);
    shell::Invoke b = world.call("stop_recording", Json::object(), second);
    shell::Invoke c = world.call("recording_volumes", Json::object(), volumes);
    ASSERT_TRUE(dispatch_command(a));
    ASSERT_TRUE(dispatch_command(b));
    ASSERT_TRUE(dispatch_command(c));
    EXPECT_TRUE(volumes.wait().first);
    EXPECT_EQ(*recording.task.stop.wait_for([](const auto& v) { return v.has_value(); }),
              std::optional<std::string>(recorder::kStoppedMessage));
    EXPECT_FALSE(first.answered());
    EXPECT_FALSE(second.answered());
    {
        auto state = recorder::lock_recorder_state(*world.recorder);
        state->message = recorder::kStoppedMessage;
        state->active.reset();
        recording.task.done.send(true);
    }
    EXPECT_EQ(first.wait().second, "null");
    EXPECT_EQ(second.wait().second, "null");
}

TEST(BindCall, StartRecordingArgumentRules) {
    World world;
    const std::string number = "expected a whole number from 0 to 4294967295, found ";
    const auto invalid = [](std::string_view key, const std::string& problem) {
        return shell::texts::invalid_argument("start_recording", key, problem);
    };
    struct Case {
        std::string label;
        Json patch;  // merged into a valid call
        std::vector<std::string> remove;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"valid", Json::object(), {}, ""},
        {"no durationMinutes", Json::object(), {"durationMinutes"}, ""},
        {"null durationMinutes", Json{{"durationMinutes", nullptr}}, {}, ""},
        {"negative maxConnections",
         Json{{"maxConnections", -1}},
         {},
         invalid("maxConnections", number + "the number -1")},
        {"fractional maxConnections",
         Json{{"maxConnections", 2.5}},
         {},
         invalid("maxConnections", number + "the number 2.5")},
        {"too large activeConnections",
         Json{{"activeConnections", 4294967296ull}},
         {},
         invalid("activeConnections", number + "the number 4294967296")},
        {"text activeConnections",
         Json{{"activeConnections", "0"}},
         {},
         invalid("activeConnections", number + "text")},
        {"negative durationMinutes",
         Json{{"durationMinutes", -30}},
         {},
         invalid("durationMinutes", number + "the number -30")},
        {"remux as number",
         Json{{"remux", 1}},
         {},
         invalid("remux", "expected a boolean, found the number 1")},
        {"remux as text",
         Json{{"remux", "true"}},
         {},
         invalid("remux", "expected a boolean, found text")},
        {"remux null",
         Json{{"remux", nullptr}},
         {},
         invalid("remux", "expected a boolean, found null")},
        {"no remux",
         Json::object(),
         {"remux"},
         shell::texts::missing_argument("start_recording", "remux")},
        {"url as number",
         Json{{"url", 7}},
         {},
         invalid("url", "expected text, found the number 7")},
        {"no format",
         Json::object(),
         {"format"},
         shell::texts::missing_argument("start_recording", "format")},
        // The first bad key in the table's order is the one reported.
        {"two bad keys",
         Json{{"format", 1}, {"channel", nullptr}},
         {},
         invalid("channel", "expected text, found null")},
        {"two missing keys",
         Json::object(),
         {"maxConnections", "url"},
         shell::texts::missing_argument("start_recording", "url")},
    };
    for (const auto& c : cases) {
        Json args = valid_start();
        for (const auto& [key, value] : c.patch.items()) args[key] = value;
        for (const auto& key : c.remove) args.erase(key);
        Outcome outcome;
        auto call =
            bind_call(spec_of("start_recording"), world.call("start_recording", args, outcome));
        if (c.error.empty()) {
            ASSERT_TRUE(call) << c.label << ": " << call.error();
            EXPECT_EQ(call->text("url"), "https://panel.example/live/u/p/1.ts");
            EXPECT_EQ(call->u32("maxConnections"), 1u);
            EXPECT_EQ(call->boolean("remux"), false);
            EXPECT_EQ(call->optional_u32("durationMinutes"),
                      c.label == "valid" ? std::optional<std::uint32_t>(30) : std::nullopt);
            EXPECT_EQ(call->recorder, world.recorder);
            EXPECT_EQ(call->service, world.service);
        } else {
            ASSERT_FALSE(call) << c.label;
            EXPECT_EQ(call.error(), c.error) << c.label;
        }
    }
}

TEST(Dispatch, MistypedArgumentsAreRejectedBeforeTheBody) {
    World world;
    Json args = valid_start();
    args["maxConnections"] = -1;
    Outcome outcome;
    shell::Invoke invoke = world.call("start_recording", args, outcome);
    ASSERT_TRUE(dispatch_command(invoke));
    auto [ok, text] = outcome.wait();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text,
              "Invalid argument `maxConnections` for command `start_recording`: expected a whole "
              "number from 0 to 4294967295, found the number -1.");
}

TEST(Dispatch, ServiceLookupWithoutOriginLeavesTheServiceUntouched) {
    World world;
    Outcome outcome;
    shell::Invoke invoke =
        world.call("desktop_service", Json{{"tenant", "https://a.example"}}, outcome);
    ASSERT_TRUE(dispatch_command(invoke));
    EXPECT_EQ(outcome.wait(),
              std::make_pair(false, shell::texts::missing_argument("desktop_service", "origin")));
    auto state = world.service->lock_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->lookup_generation, 0u);
    EXPECT_EQ((*state)->tenant_origin, "");
}

TEST(Dispatch, AMissingStateIsNamedByItsArgumentName) {
    World world(/*with_states=*/false);
    for (auto [command, name] :
         {std::pair{"stop_recording", "state"}, std::pair{"check_desktop_update", "service"},
          std::pair{"install_desktop_update", "service"}}) {
        Outcome outcome;
        shell::Invoke invoke = world.call(command, Json::object(), outcome);
        ASSERT_TRUE(dispatch_command(invoke));
        EXPECT_EQ(outcome.wait().second, shell::texts::missing_state(command, name)) << command;
    }
    // Context values come before arguments, except for the lookup.
    Outcome lookup;
    shell::Invoke invoke = world.call("desktop_service", Json::object(), lookup);
    ASSERT_TRUE(dispatch_command(invoke));
    EXPECT_EQ(lookup.wait().second, shell::texts::missing_argument("desktop_service", "origin"));
}

}  // namespace
}  // namespace dp::app
