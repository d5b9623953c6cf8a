#include "main/commands.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/thread_start_failure.h"
#include "commands/texts.h"
#include "fake_app.h"
#include "service/executable_install.h"
#include "shell/app_context.h"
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
    const shell::AppContext* context = nullptr;  // the compiled-in context, when a test gives one

    shell::AppHandle app() const { return shell::AppHandle(states, platform, context); }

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

TEST(Dispatch, ACallWhoseTaskCannotStartIsStillAnswered) {
    // Only a pool without threads must start one for the call.
    if (base::task_pool().thread_count() != 0) GTEST_SKIP() << "the pool already has threads";
    World world;
    Outcome outcome;
    shell::Invoke invoke = world.call("stop_recording", Json::object(), outcome);
    {
        test::ThreadStartFailure no_threads;
        EXPECT_TRUE(dispatch_command(invoke));
    }
    EXPECT_EQ(outcome.wait(), std::make_pair(false, std::string(commands::texts::kCommandFailed)));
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

TEST(CallContext, CarriesTheRegisteredStatesTheCallingWindowAndTheShellPlatform) {
    World world;
    Outcome outcome;
    shell::Invoke invoke = world.call("recording_status", Json::object(), outcome);
    invoke.window_label = "native-viewer";
    commands::CallContext context = call_context(invoke);
    EXPECT_EQ(context.window, "native-viewer");
    EXPECT_EQ(context.recorder, world.recorder);
    EXPECT_EQ(context.service, world.service);
    EXPECT_NE(dynamic_cast<ShellPlatform*>(context.platform.get()), nullptr);

    World bare(/*with_states=*/false);
    commands::CallContext none = call_context(bare.call("stop_recording", Json::object(), outcome));
    EXPECT_EQ(none.recorder, nullptr);
    EXPECT_EQ(none.service, nullptr);
}

TEST(CallContext, TheUpdaterTakesItsKeyAndVersionRuleFromTheConfiguration) {
    struct Case {
        const char* pubkey;
        bool require_signed_version;
    };
    for (const Case& c : {Case{"RWQ-first-key", true}, Case{"RWQ-second-key", false}}) {
        shell::AppContext app;
        app.config.updater = {c.pubkey, c.require_signed_version};
        World world;
        world.context = &app;
        Outcome outcome;
        commands::CallContext context =
            call_context(world.call("check_desktop_update", Json::object(), outcome));
        ASSERT_TRUE(context.updater) << c.pubkey;
        EXPECT_EQ(context.updater->public_key, c.pubkey);
        EXPECT_EQ(context.updater->require_signed_version, c.require_signed_version);
        EXPECT_EQ(context.updater->current_version, service::kRunningVersion);
        EXPECT_EQ(context.updater->executable, service::running_executable());
    }
}

TEST(Dispatch, AnUpdateCheckWithAnUnreadableConfiguredKeyFindsNoUpdater) {
    // The key is read before any request is made.
    shell::AppContext app;
    app.config.updater = {"not a key", true};
    World world;
    world.context = &app;
    Outcome outcome;
    shell::Invoke invoke = world.call("check_desktop_update", Json::object(), outcome);
    ASSERT_TRUE(dispatch_command(invoke));
    EXPECT_EQ(outcome.wait(), std::make_pair(false, std::string("Updater unavailable.")));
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
    EXPECT_EQ(outcome.wait(), std::make_pair(false, commands::texts::missing_argument(
                                                        "desktop_service", "origin")));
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
        EXPECT_EQ(outcome.wait().second, commands::texts::missing_state(command, name)) << command;
    }
    // Context values come before arguments, except for the lookup.
    Outcome lookup;
    shell::Invoke invoke = world.call("desktop_service", Json::object(), lookup);
    ASSERT_TRUE(dispatch_command(invoke));
    EXPECT_EQ(lookup.wait().second, commands::texts::missing_argument("desktop_service", "origin"));
}

}  // namespace
}  // namespace dp::app
