/*
 * Runs start_recording_checked() against a local test server and checks four things after it: the
 * sentence it returns, the recorder's state, the catalog, and the files in the recording folder. A
 * test first sets the panel origin with connect(), then picks a folder with choose_folder(), then
 * calls start(); a request that lacks the first is refused for its origin, and one that lacks the
 * second is told to choose a folder. Once a recording runs, its task works in the background and
 * shares the recorder state, so tests read that state under its lock and use wait_end() to reach
 * the final message. The later tests break one step of a start and check what is left behind.
 */
#include "recorder/start_recording.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "base/thread_start_failure.h"
#include "recorder/folder_choice.h"
#include "recorder/library.h"
#include "recorder/recorder_fixture.h"
#include "support/fake_world.h"
#include "support/small_drive.h"

namespace dp::recorder {
namespace {

using namespace std::chrono_literals;
using base::to_compact;
using dp::test::FakeWorld;

// 2^40 bytes, about a thousand times the 1,000,000,000-byte reserve, so a test that is not about
// space does not run into the reserve.
constexpr std::uint64_t kPlenty = 1ull << 40;

// A file that cannot be opened reads as empty text instead of failing, so text taken before and
// after a start can be compared whether or not the file exists.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StartRecordingTest : public test::RecorderFixture {
protected:
    // The state is held until this returns, so a start() that follows can take it.
    void connect(std::string origin) {
        auto state = service_.lock_state();
        (*state)->connected_panel_origin = std::move(origin);
    }

    // A request that meets the connection and format rules as it stands: 0 of 1 connections in use
    // and lower-case "ts". Tests change the field they are about. The channel and program become
    // the start of the file name, "Sports 1 - Evening News - ", which other tests look for.
    StartRequest request(std::string url) {
        StartRequest r;
        r.url = std::move(url);
        r.channel = "Sports 1";
        r.program = "Evening News";
        r.format = "ts";
        r.activeConnections = 0;
        r.maxConnections = 1;
        return r;
    }

    // Turns the result into one string, so a test can compare success and refusal alike. The
    // free-space function returns the same number on each query, so the check before the file is
    // made and the writer's later checks see an unchanging drive.
    std::string start(const StartRequest& r, std::uint64_t free = kPlenty) {
        StartOptions options;
        options.free_space = [free](const std::string&) { return Result<std::uint64_t>(free); };
        options.limits = {2s, 2s};
        auto started = start_recording_checked(service_, recorder_, r, options);
        return started.ok() ? "started" : started.error();
    }

    // Counts every entry, not just recordings, so a stray temporary file would show up too. Throws
    // if the folder does not exist.
    std::size_t files_in_folder() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                                      std::filesystem::directory_iterator()));
    }

    // Waits until the running recording has ended and answers its final message.
    std::string wait_end() {
        std::optional<DoneReceiver> done;
        {
            // The receiver is copied under the lock and waited on without it. Holding the lock
            // during the wait would keep the recording from storing its message and clearing
            // `active`, and the wait would run into its limit.
            auto state = lock_recorder_state(recorder_);
            if (state->active) done = state->active->done;
        }
        // With no active recording it has already ended, and the message below is its final one.
        if (done) {
            // wait_until() returns either on the value true or at the 30 s limit; this flag tells
            // the two apart, so a hung recording fails the test instead of blocking it.
            bool timed_out = false;
            done->wait_until([](bool v) { return v; }, std::chrono::steady_clock::now() + 30s,
                             &timed_out);
            EXPECT_FALSE(timed_out);
        }
        return lock_recorder_state(recorder_)->message;
    }

    // A test that leaves early through an ASSERT may still have a recording running. It is stopped
    // before the base fixture cleans up, so no task is still writing at that point.
    void TearDown() override {
        stop_and_wait(recorder_);
        test::RecorderFixture::TearDown();
    }

    service::Service service_;
    // What the free-space function of the failed-start test answers from its second query on. A
    // case sets it to 0 to model a drive that fills up between two checks.
    std::uint64_t free_after_first_check_ = kPlenty;
};

// No folder is chosen in the table part, so a request that passes the origin check ends at
// kChooseFolderFirst. That sentence therefore proves the origin was accepted, without recording
// anything.
TEST_F(StartRecordingTest, OriginChecksComeFirstAndRefuseAnyOtherPanel) {
    const std::string panel = "https://panel.example";
    struct Case {
        const char* name;
        std::optional<std::string> connected;
        bool updating;
        std::string url;
        std::string sentence;
    };
    // The refused addresses differ from the panel's origin in one part each: host, port or scheme.
    // An address without a scheme and host has a sentence of its own, and a missing origin or an
    // update in progress refuses even the panel's own address.
    const Case cases[] = {
        {"not a url", panel, false, "live/1.ts", kInvalidStreamAddress},
        {"no service", std::nullopt, false, panel + "/live/u/p/1.ts", kStreamNotAllowed},
        {"other host", panel, false, "https://other.example/live/u/p/1.ts", kStreamNotAllowed},
        {"other port", panel, false, "https://panel.example:8443/live/u/p/1.ts", kStreamNotAllowed},
        {"plain http", panel, false, "http://panel.example/live/u/p/1.ts", kStreamNotAllowed},
        {"update installing", panel, true, panel + "/live/u/p/1.ts", kStreamNotAllowed},
        // The default port written out is the same origin: the next check decides.
        {"explicit 443", panel, false, "https://panel.example:443/live/u/p/1.ts",
         kChooseFolderFirst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block gives the state back before start() runs, since the start has to
            // read the same state.
            auto state = service_.lock_state();
            (*state)->connected_panel_origin = c.connected;
            (*state)->update_in_progress = c.updating;
        }
        EXPECT_EQ(start(request(c.url)), c.sentence);
    }

    // While a recording runs, a foreign stream still gets the origin refusal.
    choose_folder(folder_);
    // Only the `active` half is put into the recorder, so it looks busy although no task runs and
    // no file is made.
    auto running = new_recording(folder_ + "/x.ts");
    lock_recorder_state(recorder_)->active.emplace(std::move(running.active));
    EXPECT_EQ(start(request("https://other.example/live/1.ts")), kStreamNotAllowed);
    EXPECT_EQ(start(request(panel + "/live/1.ts")), kRecordingRunning);
    // No task stands behind this entry, so nothing else would clear it before TearDown calls
    // stop_and_wait().
    lock_recorder_state(recorder_)->active.reset();
    EXPECT_EQ(files_in_folder(), 0u);
}

TEST_F(StartRecordingTest, ConnectionDurationAndFormatRules) {
    connect("https://panel.example");
    struct Case {
        std::uint32_t active, max;
        std::optional<std::uint32_t> minutes;
        const char* format;
        std::string sentence;
    };
    // As in the origin test, the missing folder is the next obstacle, so reaching its sentence
    // means the rules before it were met.
    const std::string pass = kChooseFolderFirst;  // every rule passed; no folder yet
    // The active count must be below the maximum: 1 of 2 passes, 2 of 2 and 0 of 0 do not. Of the
    // durations tried, 30, 60, 120 and 180 minutes pass while 0, 45 and 240 are refused; having
    // none is allowed. The format must match exactly, so neither upper case nor a leading space is
    // forgiven.
    const Case cases[] = {
        {0, 0, std::nullopt, "ts", kConnectionLimit},
        {1, 2, std::nullopt, "ts", pass},
        {2, 2, std::nullopt, "ts", kConnectionLimit},
        {0, 1, 30, "hls", pass},
        {0, 1, 60, "ts", pass},
        {0, 1, 120, "ts", pass},
        {0, 1, 180, "ts", pass},
        {0, 1, 0, "ts", kUnsupportedChoice},
        {0, 1, 45, "ts", kUnsupportedChoice},
        {0, 1, 240, "ts", kUnsupportedChoice},
        {0, 1, std::nullopt, "TS", kUnsupportedChoice},
        {0, 1, std::nullopt, "HLS", kUnsupportedChoice},
        {0, 1, std::nullopt, " ts", kUnsupportedChoice},
    };
    for (const auto& c : cases) {
        auto r = request("https://panel.example/live/1.ts");
        r.activeConnections = c.active;
        r.maxConnections = c.max;
        r.durationMinutes = c.minutes;
        r.format = c.format;
        EXPECT_EQ(start(r), c.sentence) << c.active << "/" << c.max << " " << c.format;
    }
    // Called directly because start() would answer a plain-http address with the origin refusal
    // first, as the "plain http" case above shows.
    EXPECT_EQ(validate_stream_url(*base::Url::parse("http://panel.example/1.ts")).error(),
              kStreamNotHttps);
}

// 1,000,000,187 bytes is one short of the reserve plus a single 188-byte packet, the least a start
// needs.
TEST_F(StartRecordingTest, TheReserveIsCheckedBeforeAnyFileIsMade) {
    connect("https://panel.example");
    choose_folder(folder_);
    EXPECT_EQ(start(request("https://panel.example/live/1.ts"), 1'000'000'187), kReserveMessage);
    EXPECT_EQ(files_in_folder(), 0u);
    EXPECT_EQ(catalog().files.size(), 0u);
}

// 1,000,000,188 free bytes are exactly the reserve plus one packet, so the start passes. A write
// of two packets would need 1,000,000,376, so the recording ends on the reserve before anything is
// saved.
TEST_F(StartRecordingTest, AStartRecordsListsAfterwardsAndReportsWhileActive) {
    FakeWorld world;
    connect(world.origin());
    choose_folder(folder_);
    // A stream that sends one second of packets slowly, then ends.
    EXPECT_EQ(start(request(world.url("/ts/endless?source=pattern&rate=100000&limit=94000")),
                    1'000'000'188),
              "started");
    auto status = recording_status(recorder_);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["active"], true);
    EXPECT_EQ((*status)["message"], kRecordingStarted);
    EXPECT_EQ(to_compact(*list_recordings(recorder_)), "[]");  // never while active
    // The entry is in the catalog from the start on; only the listing holds it back while the
    // recording is active.
    EXPECT_EQ(catalog().files.size(), 1u);

    // The injected drive is at its reserve: the first whole write would pass it.
    EXPECT_EQ(wait_end(),
              kReserveMessage + std::string(" No complete transport packets were saved."));
}

// 18,800 bytes are exactly 100 packets, so no partial packet is dropped at the end and the listed
// size equals what the server sent.
TEST_F(StartRecordingTest, ARecordingEndsSavedAndIsListed) {
    FakeWorld world;
    connect(world.origin());
    choose_folder(folder_);
    EXPECT_EQ(start(request(world.url("/bytes/18800"))), "started");
    EXPECT_EQ(wait_end(), "Recording saved.");
    auto list = list_recordings(recorder_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["bytes"], 18800);
    std::string name = (*list)[0]["name"];
    // rfind() with position 0 tests for a prefix. What follows it depends on the time of the
    // start.
    EXPECT_EQ(name.rfind("Sports 1 - Evening News - ", 0), 0u);
    // Deleting takes the name as listed and removes the file itself, not just its entry.
    EXPECT_TRUE(delete_recording(recorder_, name).ok());
    EXPECT_EQ(files_in_folder(), 0u);
}

TEST_F(StartRecordingTest, OfSeveralStartsAtOnceOneRecordsAndSeveralStopsAtOnceEndWhenItIsSaved) {
    FakeWorld world;
    connect(world.origin());
    choose_folder(folder_);
    constexpr int kCallers = 8;
    // A stream that sends 18,800 bytes, then nothing until stopped.
    const StartRequest stalling = request(world.url("/stall?bytes=18800"));

    std::vector<std::string> started(kCallers);
    {
        // The latch lets the eight threads go together once the last has arrived, so their starts
        // really compete.
        std::latch go(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                go.arrive_and_wait();
                // Each thread writes its own element of a vector that already has its full size,
                // so the writes need no lock.
                started[i] = start(stalling);
            });
        }
        for (auto& t : callers) t.join();
    }
    // One start wins and the other seven are told a recording is running; 1 + 7 = 8 leaves no room
    // for a third outcome. The single file shows that the losers created nothing.
    EXPECT_EQ(std::count(started.begin(), started.end(), "started"), 1);
    EXPECT_EQ(std::count(started.begin(), started.end(), kRecordingRunning), kCallers - 1);
    EXPECT_EQ(files_in_folder(), 1u);
    std::string path;
    // The path is copied under the lock. The entry is still there because the stream stalls and
    // nothing has stopped it yet.
    if (auto state = lock_recorder_state(recorder_); state->active) path = state->active->path;
    ASSERT_FALSE(path.empty());
    // Stopping waits until the 100 packets are in the file; otherwise the size checked at the end
    // would depend on timing. The time limit keeps a recording that never gets that far from
    // hanging the test.
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (std::filesystem::file_size(path, ec) < 18800 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);

    // Every stop returns only once the recording has stored its sentence and let go.
    std::vector<std::string> seen(kCallers);
    {
        std::latch go(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                go.arrive_and_wait();
                stop_and_wait(recorder_);
                auto state = lock_recorder_state(recorder_);
                // `active` and the message are read under one lock, so they belong to the same
                // moment.
                seen[i] = state->active ? "still active" : state->message;
            });
        }
        for (auto& t : callers) t.join();
    }
    // The callers whose stop was not the first see the same sentence as the one that ended the
    // recording.
    for (const auto& message : seen) EXPECT_EQ(message, kStoppedMessage);
    auto list = list_recordings(recorder_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["bytes"], 18800);
}

// A task that gets no thread fails the start as a failure after the file was made does: the
// empty file stays, out of the catalog, and the recorder reads as before the start.
TEST_F(StartRecordingTest,
       AStartWhoseTaskCannotStartLeavesAnEmptyUnlistedFileAndTheRecorderAsItWas) {
    FakeWorld world;
    connect(world.origin());
    choose_folder(folder_);
    // Only a pool without threads must start one for the task.
    if (base::task_pool().thread_count() != 0) GTEST_SKIP() << "the pool already has threads";
    // A known older message, so the test can see that the failed start has not replaced it.
    lock_recorder_state(recorder_)->message = kSavedMessage;
    const std::string catalog_before = file_text(catalog_file());
    {
        // The failure lasts for this block only; the start further down needs its thread again.
        dp::test::ThreadStartFailure no_threads;
        // This failure comes as an exception, unlike the refusals in the other tests, which come
        // back as a result with a sentence.
        EXPECT_THROW(start(request(world.url("/bytes/18800"))), TaskNotStarted);
    }
    {
        auto state = lock_recorder_state(recorder_);
        EXPECT_FALSE(state->active.has_value());
        EXPECT_EQ(state->message, kSavedMessage);
    }
    ASSERT_EQ(files_in_folder(), 1u);
    // The count above is 1, so the first entry is the leftover file.
    const auto left = *std::filesystem::directory_iterator(folder_);
    EXPECT_EQ(left.file_size(), 0u);
    EXPECT_EQ(file_text(catalog_file()), catalog_before);
    EXPECT_EQ(to_compact(*list_recordings(recorder_)), "[]");
    // The start changed nothing of the service state, so that state stays usable: the next
    // start records, under the next free name.
    EXPECT_TRUE(service_.lock_state().ok());
    EXPECT_EQ(start(request(world.url("/bytes/18800"))), "started");
    EXPECT_EQ(wait_end(), "Recording saved.");
    auto list = list_recordings(recorder_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    const std::string name = (*list)[0]["name"];
    // The leftover still holds the name it was given, so the new recording must have another, a
    // numbered one if both starts fall in the same minute.
    EXPECT_NE(name, left.path().filename().string());
    // One entry for two files made: the leftover did not enter the catalog.
    EXPECT_EQ(catalog().files.size(), 1u);
}

TEST_F(StartRecordingTest, AFailedCatalogSaveLeavesAnEmptyUnlistedFileAndTheNextNameIsNumbered) {
    connect("https://panel.example");
    choose_folder(folder_);
    ::signal(SIGXFSZ, SIG_IGN);
    // A file size limit of one byte still lets files be created but not filled. So the recording
    // file appears and saving the catalog fails. SIGXFSZ has to be ignored, because its default
    // action would end the test process.
    struct rlimit saved {
    }, tiny{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. A process without privileges could not raise a lowered hard
    // limit again, and the restore below would fail.
    tiny = {1, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // The results are kept and compared after the limit is lifted, so the limit affects the two
    // starts and not the test's own output.
    auto first = start(request("https://panel.example/live/1.ts"));
    auto second = start(request("https://panel.example/live/1.ts"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(first, kCatalogWriteFailed);
    EXPECT_EQ(second, kCatalogWriteFailed);
    EXPECT_EQ(files_in_folder(), 2u);
    bool numbered = false;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
        EXPECT_EQ(e.file_size(), 0u);
        // The first file still occupies the plain name, so a second start in the same minute moves
        // on to " (2)".
        numbered = numbered || e.path().filename().string().find(" (2).ts") != std::string::npos;
    }
    EXPECT_TRUE(numbered);
    EXPECT_EQ(to_compact(*list_recordings(recorder_)), "[]");
    EXPECT_FALSE(lock_recorder_state(recorder_)->active.has_value());
    EXPECT_EQ(lock_recorder_state(recorder_)->message, "");
}

// A start that fails at or after the folder checks keeps `message`, leaves the folder as it was
// and creates no file; one that fails after creating the file leaves it empty and unlisted.
TEST_F(StartRecordingTest, AFailedStartKeepsTheMessageTheFolderAndTheCatalog) {
    connect("https://panel.example");
    // `arrange` breaks one step of the start after a folder has been chosen; the last two fields
    // say whether the folder still exists afterwards and how many empty files the start itself
    // adds.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
        bool folder_stays;
        std::size_t new_empty_files;
    };
    // For each minute this takes the plain name and the numbers 2 to 999, which is 999 files. The
    // next minute is covered as well, in case the clock moves on before the start picks its name.
    auto taken_names = [this] {
        // Every name of this minute and the next is taken, so no file can be made.
        for (auto when = std::chrono::system_clock::now(); auto minute : {0, 1}) {
            std::time_t at =
                std::chrono::system_clock::to_time_t(when + std::chrono::minutes(minute));
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M", std::localtime(&at));
            std::string stem = folder_ + "/Sports 1 - Evening News - " + stamp;
            std::ofstream(stem + ".ts");
            for (int n = 2; n <= 999; ++n) std::ofstream(stem + " (" + std::to_string(n) + ").ts");
        }
    };
    const Case cases[] = {
        {"catalog unreadable", [this] { std::ofstream(catalog_file()) << "{\"folder\":"; },
         kCatalogUnreadable, true, 0},
        {"folder gone", [this] { std::filesystem::remove_all(folder_); }, kFolderUnavailable, false,
         0},
        {"creation refused", taken_names, kTooManyRecordingsMessage, true, 0},
        // The drive fills between the reserve check and the writer's own check.
        {"writer refuses the new file", [this] { free_after_first_check_ = 0; }, kReserveMessage,
         true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder and a new catalog. Removing the old catalog also
        // clears the broken text written by the first case. `arrange` has to come after
        // choose_folder(), because it damages what choosing has set up.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::filesystem::remove(catalog_file());
        choose_folder(folder_);
        free_after_first_check_ = kPlenty;
        lock_recorder_state(recorder_)->message = kSavedMessage;
        c.arrange();
        // Taken after `arrange`, so the broken catalog text and the files that occupy the names
        // count as the state to be kept.
        std::string catalog_before = file_text(catalog_file());
        std::set<std::string> before;
        // One case removes the folder, and iterating over a missing folder would throw.
        if (std::filesystem::exists(folder_)) {
            for (const auto& e : std::filesystem::directory_iterator(folder_)) {
                before.insert(e.path().string());
            }
        }

        StartOptions options;
        int checks = 0;
        // The first query, made before the file exists, sees plenty of space; later ones see
        // free_after_first_check_. With 0 there, the start passes its own check, creates the file,
        // and is then refused when the writer opens. start() cannot do this, since it gives one
        // number for all queries.
        options.free_space = [&](const std::string&) {
            return Result<std::uint64_t>(checks++ == 0 ? kPlenty : free_after_first_check_);
        };
        options.limits = {2s, 2s};
        auto started = start_recording_checked(service_, recorder_,
                                               request("https://panel.example/live/1.ts"), options);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), c.sentence);

        auto state = lock_recorder_state(recorder_);
        EXPECT_EQ(state->message, kSavedMessage);
        EXPECT_FALSE(state->active.has_value());
        EXPECT_EQ(std::filesystem::exists(folder_), c.folder_stays);
        EXPECT_EQ(file_text(catalog_file()), catalog_before);
        std::size_t added = 0;
        if (std::filesystem::exists(folder_)) {
            for (const auto& e : std::filesystem::directory_iterator(folder_)) {
                // Files that were there before are skipped, so `added` counts what this start
                // created.
                if (before.count(e.path().string())) continue;
                ++added;
                EXPECT_EQ(e.file_size(), 0u) << e.path();
            }
        }
        EXPECT_EQ(added, c.new_empty_files);
    }
}

TEST_F(StartRecordingTest, AnUnpluggedDriveEndsTheRecordingWithTheDriveSentence) {
    dp::test::SmallDrive drive((root_ / "usb").string(), 16);
    // Mounting may not be possible where the test runs; it is then skipped, not failed.
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a test drive here";
    FakeWorld world;
    connect(world.origin());
    choose_folder(drive.path());
    EXPECT_EQ(start(request(world.url("/ts/endless?source=pattern&rate=200000"))), "started");
    // Unplug once packets are on the drive.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Adds up the .ts files because the recording's name holds a time stamp and is not known here.
    auto bytes_written = [&] {
        std::uint64_t total = 0;
        for (const auto& e : std::filesystem::directory_iterator(drive.path()))
            if (e.path().extension() == ".ts") total += e.file_size();
        return total;
    };
    // Ten packets, 1,880 bytes, show that the recording is really writing. Unplugging earlier
    // could test a failed opening instead of a drive lost midway.
    while (bytes_written() < 188 * 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    drive.unplug();
    EXPECT_EQ(wait_end(), kDriveMessage);
}

}  // namespace
}  // namespace dp::recorder
