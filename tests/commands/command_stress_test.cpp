// Many callers at once through the command table against a recording in progress, as the page,
// the close guard and a second window can call together.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "recorder/folder_choice.h"
#include "recorder/library.h"
#include "recorder/recorder_fixture.h"
#include "recorder/start_recording.h"
#include "support/fake_world.h"

namespace dp::commands {
namespace {

using base::Json;
using base::to_compact;
namespace fs = std::filesystem;

// Must match the `bytes=18800` in the stall URLs below, since the file size is compared with it
// exactly.
constexpr std::uintmax_t kStreamBytes = 18800;  // then the stream stalls until stopped
constexpr int kThreads = 20;
constexpr int kCommandsPerThread = 50;

// Runs commands by name through the real table, on a context wired to the fixture's recorder, a
// fake platform and a fake panel. The base SetUp has to come first and the base TearDown last, as
// the steps between them use what the base owns.
class CommandStressTest : public recorder::test::RecorderFixture {
protected:
    void SetUp() override {
        RecorderFixture::SetUp();
        choose_folder(folder_);
        context_.window = "main";
        // The context gets a copy of the recorder handle. The test starts recordings through the
        // context and looks at them through `recorder_`, so both must refer to the same state.
        context_.recorder = std::make_shared<recorder::Recorder>(recorder_);
        context_.service = std::make_shared<service::Service>();
        // The fixture owns the platform; the context only borrows it.
        context_.platform =
            std::shared_ptr<recorder::Platform>(std::shared_ptr<void>(), &platform_);
        // Names the fake world as the connected panel. A start for a stream from another origin is
        // refused with kStreamNotAllowed.
        auto service = context_.service->lock_state();
        (*service)->connected_panel_origin = world_.origin();
    }
    void TearDown() override {
        // The stream stalls until it is stopped, so a test that ended early at an ASSERT would
        // otherwise leave a recording running while the fixture is taken down.
        recorder::stop_and_wait(recorder_);
        RecorderFixture::TearDown();
    }

    Result<Json> run(std::string_view name, const Json& args = Json::object()) {
        // The lookup is dereferenced unchecked, so `name` must be in the command table.
        return run_command(*find_command(name), args, context_);
    }

    Json start_args(std::string url) const {
        // A request that is accepted when nothing is recording: no connection in use and one
        // allowed. The test makes refused variants by changing single fields.
        return Json{{"url", std::move(url)},  {"channel", "News"},
                    {"program", "Live"},      {"durationMinutes", nullptr},
                    {"activeConnections", 0}, {"maxConnections", 1},
                    {"remux", false},         {"format", "ts"}};
    }

    dp::test::FakeWorld world_;
    CallContext context_;
};

// One call of the mix and the answers it may get while the recording runs and once it is saved.
struct Mixed {
    const char* what;
    const char* command;
    Json args;
    std::vector<std::string> while_recording;  // compact {"ok":…} or {"err":…}
    std::vector<std::string> once_saved;
};

// Turns an answer into one compact string, so that a result and a list of allowed answers can be
// compared as text. The two helpers below must build the same shape.
std::string answer_text(const Result<Json>& answer) {
    return answer ? to_compact(Json{{"ok", *answer}}) : to_compact(Json{{"err", answer.error()}});
}
std::string ok(const Json& value) {
    return to_compact(Json{{"ok", value}});
}
std::string err(const std::string& sentence) {
    return to_compact(Json{{"err", sentence}});
}

TEST_F(CommandStressTest, AThousandMixedCommandsGetOnlyTheirAnswersAndTheRecordingEndsSaved) {
    ASSERT_EQ(answer_text(run("start_recording", start_args(world_.url("/stall?bytes=18800")))),
              ok(nullptr));
    std::string path;
    {
        // The inner block releases the state lock before any command runs, and the path is copied
        // out because the active entry goes away once the recording is saved.
        auto state = recorder::lock_recorder_state(recorder_);
        ASSERT_TRUE(state->active.has_value());
        path = state->active->path;
    }
    const std::string name = fs::path(path).filename().string();
    // With its bytes on the drive the recording is refused by name as the active one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (fs::file_size(path, ec) < kStreamBytes && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fs::file_size(path), kStreamBytes);

    // Builds the complete status answer, so a mix of old and new fields, such as active with the
    // stopped message, matches neither allowed answer.
    auto status = [&](bool active, const char* message) {
        return ok(Json{{"folder", folder_}, {"active", active}, {"message", message}});
    };
    Json refused_start = start_args(world_.url("/stall?bytes=18800"));
    // With no connections in use and none allowed, the limit is already reached. While the
    // recording runs, the refusal for that comes first, so the limit sentence is expected only
    // once it is saved.
    refused_start["maxConnections"] = 0;
    Json capital_format = start_args(world_.url("/stall?bytes=18800"));
    capital_format["format"] = "TS";
    // The list once saved is checked apart: its time is the file's.
    const std::vector<Mixed> mix = {
        {"status",
         "recording_status",
         Json::object(),
         {status(true, recorder::kRecordingStarted)},
         {status(false, recorder::kStoppedMessage)}},
        {"list", "list_recordings", Json::object(), {ok(Json::array())}, {}},
        {"path of the recording",
         "recording_path",
         {{"name", name}},
         {err(recorder::kStopThisRecordingFirst)},
         {ok(path)}},
        {"path of an invalid name",
         "recording_path",
         {{"name", "a/" + name}},
         {err(recorder::kInvalidRecordingName)},
         {err(recorder::kInvalidRecordingName)}},
        {"path of a file never recorded",
         "recording_path",
         {{"name", "elsewhere.ts"}},
         {err(recorder::kRecordingGone)},
         {err(recorder::kRecordingGone)}},
        {"start of another panel's stream",
         "start_recording",
         start_args("https://elsewhere.example/live/1.ts"),
         {err(recorder::kStreamNotAllowed)},
         {err(recorder::kStreamNotAllowed)}},
        {"start over the connection limit",
         "start_recording",
         refused_start,
         {err(recorder::kRecordingRunning)},
         {err(recorder::kConnectionLimit)}},
        {"start of an unsupported format",
         "start_recording",
         capital_format,
         {err(recorder::kRecordingRunning)},
         {err(recorder::kUnsupportedChoice)}},
        {"stop", "stop_recording", Json::object(), {ok(nullptr)}, {ok(nullptr)}},
    };
    // Stop has to stay the last entry of the mix, because the callers leave it out by drawing from
    // a shorter range.
    const std::size_t kStop = mix.size() - 1;

    std::atomic<bool> saved{false};  // set once a stop has returned
    std::mutex faults_mutex;
    std::vector<std::string> faults;
    std::atomic<int> answered{0}, stops{0}, while_recording{0};
    // Holds every caller until all 20 are ready, so the calls really overlap and the first threads
    // do not finish early.
    std::latch go(kThreads);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            // Seeding with the thread's index repeats the same draws on every run; only the
            // interleaving varies.
            std::mt19937 random(static_cast<std::uint32_t>(t));
            go.arrive_and_wait();
            for (int i = 0; i < kCommandsPerThread; ++i) {
                // Stops come only in the last part, so most calls meet the running recording.
                std::size_t kinds = i < kCommandsPerThread * 7 / 10 ? kStop : mix.size();
                // The distribution includes both ends, hence the minus one. Of 50 calls, numbers 0
                // to 34 draw from the 8 entries before stop, and numbers 35 to 49 from all 9.
                const Mixed& call =
                    mix[std::uniform_int_distribution<std::size_t>(0, kinds - 1)(random)];
                // Read before the call is made. If true, a stop had already returned, so only the
                // saved answers fit. If false, a stop may still land during the call, so both sets
                // are allowed. Reading it afterwards would reject a correct answer given just
                // before the stop.
                const bool after_stop = saved.load();
                std::string answer = answer_text(run(call.command, call.args));
                ++answered;
                auto among = [&](const std::vector<std::string>& answers) {
                    return std::find(answers.begin(), answers.end(), answer) != answers.end();
                };
                // The saved answers are tried first, so `while_recording` counts only answers that
                // a saved recording could not give. The invalid name, refused alike in both
                // states, does not count.
                bool fits = among(call.once_saved);
                if (!fits && !after_stop && among(call.while_recording)) {
                    fits = true;
                    ++while_recording;
                }
                // The string_view makes this a comparison of text; two const char pointers would
                // be compared by address.
                if (call.command == std::string_view("list_recordings") && !fits) {
                    // Once saved, the recording alone, with its size.
                    auto list = Json::parse(answer).value("ok", Json());
                    fits = list.is_array() && list.size() == 1 && list[0]["name"] == name &&
                           list[0]["bytes"] == kStreamBytes;
                }
                // The entry is recognized by its address, as `call` refers into `mix`. The flag is
                // set only after run has returned, which is what `after_stop` relies on.
                if (&call == &mix[kStop]) {
                    ++stops;
                    saved = true;
                }
                if (!fits) {
                    std::lock_guard lock(faults_mutex);
                    faults.push_back(std::string(call.what) +
                                     (after_stop ? " after a stop: " : ": ") + answer);
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();

    EXPECT_EQ(answered, kThreads * kCommandsPerThread);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(faults.empty()) << faults.size()
                                << " unexpected answers, first: " << faults.front();
    // The 20 threads make 300 draws that can pick stop, each with a chance of 1 in 9. The two
    // counts show that the run met both states.
    EXPECT_GT(stops, 0);
    EXPECT_GT(while_recording, 0) << "no call met the recording in progress";

    // Saved whole: the recording is idle with the stop sentence, listed with every byte, and no
    // refused start left a file behind.
    EXPECT_EQ(answer_text(run("stop_recording")), ok(nullptr));
    EXPECT_EQ(answer_text(run("recording_status")), status(false, recorder::kStoppedMessage));
    auto list = run("list_recordings");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["name"], name);
    EXPECT_EQ((*list)[0]["bytes"], kStreamBytes);
    EXPECT_EQ(fs::file_size(path), kStreamBytes);
    EXPECT_EQ(catalog().files.size(), 1u);
    // Counts every entry in the folder, not just the listed recordings, so a stray file from a
    // refused start would make it 2.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
    EXPECT_EQ(files, 1u);
    // Any path granted to the platform has to be this recording's; the refused names and starts
    // must not have led to another.
    for (const auto& granted : platform_.granted) EXPECT_EQ(granted, path);
}

}  // namespace
}  // namespace dp::commands
