// The headless engine console as a child process, against the fake world.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/texts.h"
#include "recorder/library.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "recorder/temp_folder.h"
#include "shell/texts.h"
#include "support/fake_world.h"

// POSIX leaves the declaration of environ to the program. The Console constructor copies the
// child's environment from it.
extern char** environ;

namespace dp::test {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

// The limit for one wait, not for a whole test: read_line, finish and the polling loops each start
// it afresh.
constexpr auto kDeadline = std::chrono::seconds(30);
// Part of every stream address the tests send; it must never come back out.
constexpr std::string_view kSecret = "s3cret-Pa55";

// One console with pipes on its standard input, output and error. Keeps everything it wrote.
class Console {
public:
    // Takes the options by value because argv needs writable char pointers, and these strings have
    // to stay in place until posix_spawn returns. data_home becomes the child's XDG_DATA_HOME, so
    // consoles given the same folder share their saved data.
    Console(std::vector<std::string> options, const std::string& data_home) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2
        // below lose the flag and survive. Without it the child would hold the write end of its
        // own input and could not see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::string program = std::string(DP_BINARY_DIR) + "/engine-console";
        std::vector<char*> argv{program.data()};
        for (auto& option : options) argv.push_back(option.data());
        argv.push_back(nullptr);
        // The inherited XDG_DATA_HOME is skipped below, so the child finds exactly one value for
        // it.
        std::vector<std::string> env_text{"XDG_DATA_HOME=" + data_home};
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
            env_text.emplace_back(*e);
        }
        // Pointers are taken once env_text is complete. Taking them while it still grows would
        // leave them dangling when the vector moves its strings.
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has just closed its copies of the child's ends. Had it kept out[1] or err[1],
        // reading here would find no end of file after the child exits.
        to_ = in[1];
        from_ = out[0];
        errors_ = err[0];
        if (rc != 0) throw std::runtime_error("engine-console could not be started");
    }
    ~Console() {
        // finish and kill set pid_ to -1 once the child is reaped. The test matters because kill
        // with -1 signals every process the user may signal, and a reaped pid may already belong
        // to another process.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {to_, from_, errors_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Sends one line and answers the console's answer line as it was written.
    std::string send_text(std::string_view line) {
        // The line must not contain a newline itself, or the console would see two requests and
        // the answers would fall out of step. A short write counts as a failure and is not
        // continued.
        std::string text = std::string(line) + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("write to the console failed");
        }
        return read_line();
    }
    // The compact form keeps the request on one line. If no answer comes, read_line returns a text
    // that is not JSON, so parsing fails instead of yielding an answer.
    Json send(std::string_view cmd, Json args = Json::object()) {
        return Json::parse(send_text(base::to_compact(Json{{"cmd", cmd}, {"args", args}})));
    }

    // Closes the input and waits for the end: the exit code (-1 at the deadline).
    int finish() {
        ::close(to_);
        // Keeps the destructor from closing the number again after it may have been given to
        // another file.
        to_ = -1;
        // One deadline covers all three steps. Both pipes are drained to their end before waiting,
        // since a child blocked on a full pipe would not exit.
        auto until = Clock::now() + kDeadline;
        while (read_some(from_, output_, until)) {
        }
        while (read_some(errors_, errors_text_, until)) {
        }
        int status = 0;
        // waitpid has no timeout of its own, so it is polled with WNOHANG. At the deadline pid_
        // stays set and the destructor kills the child.
        while (Clock::now() < until) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                // A child ended by a signal also gives -1, so that value does not prove a timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // Closes the input without waiting for the end: the console goes on saving.
    void end_input() {
        ::close(to_);
        to_ = -1;
    }
    // Ends the console as a kill -9 does, and waits for it.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Already reaped, so the destructor must not signal or wait for this pid again.
        pid_ = -1;
    }

    // Everything written on standard output and standard error so far.
    std::string transcript() const { return output_ + errors_text_; }
    // Standard error is read by finish alone, so before finish this is empty whatever the console
    // wrote.
    const std::string& errors() const { return errors_text_; }

private:
    // Appends what `fd` has within the deadline; false at its end or the deadline.
    static bool read_some(int fd, std::string& into, Clock::time_point until) {
        // Worked out anew on each call, so a loop over read_some shares one deadline. Less than a
        // whole millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A closed pipe also wakes poll, and read then returns 0. The caller cannot tell this end
        // from the deadline, as both give false.
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string read_line() {
        auto until = Clock::now() + kDeadline;
        while (true) {
            // Searches from consumed_ because output_ keeps the lines already returned for
            // transcript. With output_ holding "{}", a newline and "[", the first call returns
            // "{}" and sets consumed_ to 3; the next finds no newline from there and reads more.
            auto end = output_.find('\n', consumed_);
            if (end != std::string::npos) {
                std::string line = output_.substr(consumed_, end - consumed_);
                consumed_ = end + 1;
                return line;
            }
            if (!read_some(from_, output_, until)) return "(no answer)";
        }
    }

    // -1 means there is no child left to signal or reap.
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, errors_ = -1;
    std::string output_, errors_text_;
    // Offset in output_ of the first byte read_line has not yet returned.
    std::size_t consumed_ = 0;
};

// The whole answer, not just its value, so a comparison also rules out further members. A command
// with nothing to return answers {"ok":null}.
Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}
Json err(std::string sentence) {
    return Json{{"err", std::move(sentence)}};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A recording of the world's stalling stream: 18,800 bytes, then silence until stopped.
struct RecordingWorld {
    FakeWorld world;
    TempFolder temp;
    // Members are initialised in the order they are declared, so temp has to stay above the paths
    // made from it.
    std::string folder = temp.join("recordings");
    std::string data = temp.join("data");
    std::string report = temp.join("report.jsonl");

    RecordingWorld() {
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(data);
    }
    // The query carries kSecret, so an address that leaks in any answer, complaint or report line
    // can be found by expect_no_stream_address.
    std::string stream() const {
        return world.url("/stall?bytes=18800&password=" + std::string(kSecret));
    }
    Json start_args() const {
        return Json{{"url", stream()},        {"channel", "News"},
                    {"program", "Live"},      {"durationMinutes", nullptr},
                    {"activeConnections", 0}, {"maxConnections", 1},
                    {"remux", false},         {"format", "ts"}};
    }
    // The panel is the fake world's own origin, which is what gets its stream address past the
    // check for allowed streams. The Console is built directly in the caller's variable; a copy
    // would share its pid and descriptors.
    Console console() const {
        return Console({"--folder", folder, "--panel", world.origin(), "--report", report}, data);
    }
    // Waits until the one recording in the folder holds `bytes` bytes; its name.
    std::string wait_for_recording(std::uintmax_t bytes) const {
        // An exact size works as a signal because the stream falls silent after its last byte. An
        // empty name means the deadline passed, so callers check for it before going on.
        auto until = Clock::now() + kDeadline;
        while (Clock::now() < until) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                // With an error code, a file that vanishes between listing and measuring gives a
                // size that matches nothing, where the other overload would throw.
                std::error_code ec;
                if (entry.path().extension() == ".ts" && entry.file_size(ec) == bytes) {
                    return entry.path().filename().string();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    // Neither the stream address nor any part of it in the console's output or report.
    void expect_no_stream_address(const std::string& text) const {
        // Three separate searches, since an address with just the password or the host cut out
        // would still give away the rest.
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        EXPECT_EQ(text.find("/stall"), std::string::npos) << text;
        EXPECT_EQ(text.find(world.origin()), std::string::npos) << text;
    }
};

// Follows one recording from start to deletion through a single console. Each step relies on the
// one before, so the order of the calls is part of the test.
TEST(EngineConsole, RecordsListsGrantsAndDeletesThroughTheCommands) {
    RecordingWorld w;
    Console console = w.console();
    EXPECT_EQ(console.send("choose_recording_folder"), ok(w.folder));
    auto started = std::chrono::system_clock::now();
    EXPECT_EQ(console.send("start_recording", w.start_args()), ok(nullptr));
    EXPECT_EQ(
        console.send("recording_status"),
        ok({{"folder", w.folder}, {"active", true}, {"message", recorder::kRecordingStarted}}));
    // The recording being written is not in the library yet.
    EXPECT_EQ(console.send("list_recordings"), ok(Json::array()));
    // Waiting for the full size makes the byte count checked after the stop predictable. The
    // recording is still running here, so its path is refused.
    std::string name = w.wait_for_recording(18800);
    ASSERT_NE(name, "");
    EXPECT_EQ(console.send("recording_path", {{"name", name}}),
              err(recorder::kStopThisRecordingFirst));

    // No wait follows, so the stop may answer only after the recording is saved: the next calls
    // must already see it inactive and listed.
    EXPECT_EQ(console.send("stop_recording"), ok(nullptr));
    EXPECT_EQ(
        console.send("recording_status"),
        ok({{"folder", w.folder}, {"active", false}, {"message", recorder::kStoppedMessage}}));
    Json list = console.send("list_recordings");
    ASSERT_EQ(list["ok"].size(), 1u) << list;
    EXPECT_EQ(list["ok"][0]["name"], name);
    EXPECT_EQ(list["ok"][0]["bytes"], 18800);
    auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // Both sides are whole seconds with two seconds of slack. If started is 100.9 it counts as
    // 100, and a modified time from 98 on is accepted.
    EXPECT_GE(list["ok"][0]["modified"].get<std::int64_t>(), seconds(started) - 2);
    EXPECT_LE(list["ok"][0]["modified"].get<std::int64_t>(),
              seconds(std::chrono::system_clock::now()) + 2);

    std::string path = w.folder + "/" + name;
    EXPECT_EQ(console.send("recording_path", {{"name", name}}), ok(path));
    EXPECT_EQ(console.send("reveal_recording", {{"name", name}}), ok(nullptr));
    // Exactly two lines in this order. The path refused while the recording ran must therefore
    // have left no grant in the report.
    EXPECT_EQ(read_file(w.report), base::to_compact(Json{{"grant", path}}) + "\n" +
                                       base::to_compact(Json{{"reveal", path}}) + "\n");

    EXPECT_EQ(console.send("delete_recording", {{"name", name}}), ok(nullptr));
    EXPECT_EQ(console.send("list_recordings"), ok(Json::array()));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(console.send("recording_path", {{"name", name}}), err(recorder::kRecordingGone));

    // Has to come before the checks below, because it collects the rest of the output and all of
    // standard error.
    EXPECT_EQ(console.finish(), 0);
    EXPECT_EQ(console.errors(), "");
    w.expect_no_stream_address(console.transcript());
    w.expect_no_stream_address(read_file(w.report));
}

TEST(EngineConsole, EndOfInputStopsAndSavesTheRunningRecording) {
    RecordingWorld w;
    // The MP4 conversion runs only once the recording is stopped and saved, so the MP4 beside
    // it shows that the end of input did not cut the recording off.
    FakeFfmpeg ffmpeg(FakeFfmpeg::Mode::output_success, 1000);
    // The fake FFmpeg writes 1000 bytes, which sets the MP4 apart from the 18800 bytes of the
    // recording in the checks below.
    Json args = w.start_args();
    args["remux"] = true;
    std::string name;
    {
        // The scope ends this console before the later one opens the same data folder.
        Console console = w.console();
        EXPECT_EQ(console.send("choose_recording_folder"), ok(w.folder));
        EXPECT_EQ(console.send("start_recording", args), ok(nullptr));
        name = w.wait_for_recording(18800);
        ASSERT_NE(name, "");
        EXPECT_EQ(console.finish(), 0);
        w.expect_no_stream_address(console.transcript());
    }
    EXPECT_EQ(ffmpeg.runs().size(), 1u);
    // Drops the three characters of ".ts". The name is known not to be empty here, so the
    // subtraction cannot wrap around.
    std::string stem = name.substr(0, name.size() - 3);
    EXPECT_EQ(std::filesystem::file_size(w.folder + "/" + stem + ".mp4"), 1000u);
    // A later console finds both saved in the catalog, the MP4 (newer or same time, earlier
    // name) first.
    Console later({}, w.data);
    // This console was given no folder, so the list has to come from what the first one saved in
    // the data folder.
    Json list = later.send("list_recordings");
    ASSERT_EQ(list["ok"].size(), 2u) << list;
    EXPECT_EQ(list["ok"][0]["name"], stem + ".mp4");
    EXPECT_EQ(list["ok"][0]["bytes"], 1000);
    EXPECT_EQ(list["ok"][1]["name"], name);
    EXPECT_EQ(list["ok"][1]["bytes"], 18800);
    EXPECT_EQ(later.finish(), 0);
}

// A program ended by SIGKILL (a session's end after its grace time, the out-of-memory killer)
// while it converts takes its FFmpeg with it, even one that ignores every other signal and
// writes nothing: nobody would end it any more.
TEST(EngineConsole, FfmpegEndsWithTheProgramKilledDuringAConversion) {
    RecordingWorld w;
    FakeFfmpeg ffmpeg(FakeFfmpeg::Mode::stuck);
    Json args = w.start_args();
    args["remux"] = true;
    Console console = w.console();
    EXPECT_EQ(console.send("choose_recording_folder"), ok(w.folder));
    EXPECT_EQ(console.send("start_recording", args), ok(nullptr));
    ASSERT_NE(w.wait_for_recording(18800), "");
    // The end of input stops and saves the recording, which starts the conversion.
    console.end_input();
    // The conversion starts in the background of this test, so the fake's list of pids is polled
    // until one appears.
    auto until = Clock::now() + kDeadline;
    while (ffmpeg.pids().empty() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ffmpeg.pids().size(), 1u);
    // The pid serves as the id of the process group. The group must be seen running before the
    // kill, or its absence afterwards would prove nothing.
    const pid_t group = ffmpeg.pids().front();
    ASSERT_TRUE(process_group_runs(group));

    console.kill();
    // console.kill has already waited for the console, but FFmpeg is not this process's child and
    // cannot be waited for, so its group is polled for up to ten seconds.
    until = Clock::now() + std::chrono::seconds(10);
    while (process_group_runs(group) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(process_group_runs(group)) << "FFmpeg outlived the program";
}

TEST(EngineConsole, AnswersMistypedCallsAsTheShellDoesWithoutRepeatingThem) {
    RecordingWorld w;
    // Without a panel no stream is allowed; without a folder the picker is cancelled.
    Console console({}, w.data);
    const std::string malformed(shell::texts::kMalformedCall);
    const std::string number = "expected a whole number from 0 to 4294967295, found ";
    Json start = w.start_args();
    struct Case {
        std::string line;
        Json answer;
    };
    auto call = [](std::string_view cmd, Json args) {
        return base::to_compact(Json{{"cmd", cmd}, {"args", std::move(args)}});
    };
    // A discarded value marks a key to leave out. Null could not serve for that, because null is
    // itself a value a caller can send.
    auto with = [&](std::string key, Json value) {
        Json args = start;
        if (value.is_discarded()) {
            args.erase(key);
        } else {
            args[key] = std::move(value);
        }
        return call("start_recording", args);
    };
    const Json absent(Json::value_t::discarded);
    // The cases run in order on one console, so each refusal must leave it able to answer the next
    // line. Argument errors win over the refused stream, absent args count as empty, and args that
    // are null or a list make the call malformed. One case puts the stream address where a number
    // belongs, to see that it is not repeated.
    const Case cases[] = {
        {R"({"cmd":"recording_status"})",
         ok({{"folder", nullptr}, {"active", false}, {"message", ""}})},
        {R"({"cmd":"choose_recording_folder","args":{}})", ok(nullptr)},
        {call("start_recording", start), err(recorder::kStreamNotAllowed)},
        {with("remux", absent), err(commands::texts::missing_argument("start_recording", "remux"))},
        {with("maxConnections", -1),
         err(commands::texts::invalid_argument("start_recording", "maxConnections",
                                               number + "the number -1"))},
        {with("maxConnections", 2.5),
         err(commands::texts::invalid_argument("start_recording", "maxConnections",
                                               number + "the number 2.5"))},
        {with("activeConnections", start["url"]),
         err(commands::texts::invalid_argument("start_recording", "activeConnections",
                                               number + "text"))},
        {with("url", absent), err(commands::texts::missing_argument("start_recording", "url"))},
        {call("recording_path", {{"name", 7}}),
         err(commands::texts::invalid_argument("recording_path", "name",
                                               "expected text, found the number 7"))},
        {call("desktop_service", {{"tenant", "https://a.example"}}),
         err(commands::texts::missing_argument("desktop_service", "origin"))},
        // The console has no windows to open.
        {call("open_native_player", Json::object()), err(commands::texts::kCommandFailed)},
        {call("Start_recording", start), err(shell::texts::unknown_command("Start_recording"))},
        {call("start_recording ", start), err(shell::texts::unknown_command("start_recording "))},
        {"", err(malformed)},
        {"stop_recording", err(malformed)},
        {"[]", err(malformed)},
        {R"("stop_recording")", err(malformed)},
        {R"({"args":{}})", err(malformed)},
        {R"({"cmd":7,"args":{}})", err(malformed)},
        {R"({"cmd":"stop_recording","args":[]})", err(malformed)},
        {R"({"cmd":"stop_recording","args":null})", err(malformed)},
        {R"({"cmd":"stop_recording")", err(malformed)},
        {R"({"cmd":"stop_recording"} {})", err(malformed)},
        {R"({"cmd":"stop_recording"})", ok(nullptr)},
    };
    for (const auto& c : cases) {
        // Sends raw text, as several lines are not valid JSON, and compares the answer byte for
        // byte.
        std::string answer = console.send_text(c.line);
        EXPECT_EQ(answer, base::to_compact(c.answer)) << c.line;
    }
    EXPECT_EQ(console.finish(), 0);
    EXPECT_EQ(console.errors(), "");
    w.expect_no_stream_address(console.transcript());
}

TEST(EngineConsole, RefusesBadOptionsWithoutEchoingThem) {
    TempFolder temp;
    // A refused origin, a value that is no origin, two options without their value, an unknown
    // option and a report in a folder that does not exist.
    const std::vector<std::vector<std::string>> refused = {
        {"--panel", "http://panel.example"},
        {"--panel", "not an origin " + std::string(kSecret)},
        {"--panel"},
        {"--folder"},
        {"--volume", "11"},
        {"--report", temp.join("missing/report.jsonl")},
    };
    for (const auto& options : refused) {
        Console console(options, temp.path());
        // finish closes the input, which alone would end a running console with 0. The 2 therefore
        // shows that it refused its options.
        EXPECT_EQ(console.finish(), 2) << options[0];
        // Only a complaint on standard error, no answer.
        std::string transcript = console.transcript();
        EXPECT_NE(console.errors(), "") << options[0];
        // transcript is the output followed by the errors, so equality means that standard output
        // stayed empty.
        EXPECT_EQ(transcript, console.errors());
        EXPECT_EQ(transcript.find(kSecret), std::string::npos);
    }
}

}  // namespace
}  // namespace dp::test
