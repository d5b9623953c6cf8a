/*
 * Exercises the update check and install commands against simulated servers, with a small shell
 * script standing in for the installed program. The usual path is to announce a release, run a
 * check that fills the pending slot in the shared service, then run an install that downloads,
 * verifies, replaces the script and asks the platform for a restart. Assertions then look at what
 * is left behind: the slot, the in-progress flag, the program's bytes and the restart count. Tests
 * about timing make the server hold the download, so that a recording or a second check falls
 * inside a running install. The last tests call the file replacement directly in a temporary
 * folder.
 */
#include "service/update_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "recorder/folder_choice.h"
#include "recorder/library.h"
#include "recorder/recorder_fixture.h"
#include "recorder/start_recording.h"
#include "recorder/temp_folder.h"
#include "service/executable_install.h"
#include "service/fake_service_platform.h"
#include "service/service_texts.h"
#include "service/test_signing.h"
#include "support/fake_world.h"

namespace dp::service {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

constexpr const char* kEndpoint = "/api/desktop/updates/latest.json";
constexpr const char* kReleases = "/maker/releases/";
// Exit code 3 differs from the new script's 0, so running the file shows which of the two is in
// place.
constexpr const char* kOldProgram = "#!/bin/sh\nexit 3\n";
// The new program says which version it is into the file named by its argument.
constexpr const char* kNewProgram = "#!/bin/sh\necho \"Desktop Player 0.2.0\" > \"$1\"\n";

// A file that cannot be opened reads as an empty string, not as an error, so a missing file shows
// up as a mismatch with the expected text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The maker's servers and the panel are both host 0 of the world; the program being updated is
// a small shell script in the test's own folder.
class UpdateTest : public recorder::test::RecorderFixture {
protected:
    void SetUp() override {
        RecorderFixture::SetUp();
        fs::create_directories(root_ / "bin");
        program_ = (root_ / "bin" / "desktop-player").string();
        { std::ofstream(program_, std::ios::binary) << kOldProgram; }
        // The install test expects these same bits on the file after it has been replaced.
        fs::permissions(program_, fs::perms(0755));
        connect_panel();
        // Fetched once here, while only the test thread runs, so that updater() can later build
        // settings on other threads without a world call.
        public_key_ = world_.call({{"op", "maker_public_key"}})["public_key"];
    }

    MakerSettings maker() const { return {world_.origin(0), world_.origin(1), "zelto-desktop"}; }

    // Calls no world operation, so commands may run on other threads while the test talks to
    // the world.
    UpdaterSettings updater() const {
        UpdaterSettings settings;
        settings.public_key = public_key_;
        // The announced versions are judged against this one: 0.2.0 counts as newer, 0.1.1 and
        // 0.1.0 do not.
        settings.current_version = "0.1.1";
        settings.executable = program_;
        return settings;
    }

    // Announces a release: {version, payload, key, tamper, signed_version, url, download...}.
    void release(Json options) {
        // The options are taken by value, so filling in the operation and the default payload
        // leaves a test's case table untouched.
        options["op"] = "maker_release";
        if (!options.contains("payload")) options["payload"] = kNewProgram;
        world_.call(std::move(options));
    }

    // The announced version, "null", or the sentence.
    std::string check(const UpdaterSettings& settings, const MakerSettings& origins) {
        auto found = check_desktop_update(service_, settings, origins);
        if (!found.ok()) return found.error();
        // A successful check that found nothing newer holds JSON null, which has to be told apart
        // before a string is read from it.
        return found->is_null() ? "null" : found->get<std::string>();
    }
    std::string check() { return check(updater(), maker()); }

    std::string install(const UpdaterSettings& settings) {
        // Flattens the result to one string, either "installed" or the refusal sentence. A success
        // is also expected to carry JSON null and no other value.
        auto done = install_desktop_update(service_, recorder_, platform_, settings);
        if (!done.ok()) return done.error();
        EXPECT_TRUE(done->is_null());
        return "installed";
    }
    std::string install() { return install(updater()); }

    std::optional<PendingUpdate> pending() {
        // The slot is copied out while the guard is held and the lock ends on return, so a test
        // can inspect the update without blocking a command.
        auto guard = service_.lock_pending_update();
        return guard.slot;
    }

    bool updating() {
        // The lock result is dereferenced without a check, so this helper needs a service whose
        // mutex has not failed. The failed-mutex test asks pending() instead.
        auto guard = service_.lock_state();
        return (*guard)->update_in_progress;
    }

    void connect_panel() {
        auto guard = service_.lock_state();
        (*guard)->connected_panel_origin = world_.origin(0);
    }

    // The first refusal a recording start meets now: kStreamNotAllowed while an update
    // installs, kChooseFolderFirst when nothing else stands in the way but the folder.
    std::string start_recording(const std::string& path = "/ts/endless?source=pattern") {
        recorder::StartRequest request;
        request.url = world_.url(path);
        request.channel = "Sports";
        request.program = "Final";
        request.format = "ts";
        request.maxConnections = 1;
        recorder::StartOptions options;
        // Reports 2^40 bytes free, one tebibyte, so that the real disk of the test machine does
        // not decide whether a start is refused.
        options.free_space = [](const std::string&) { return Result<std::uint64_t>(1ull << 40); };
        auto started = recorder::start_recording_checked(service_, recorder_, request, options);
        return started.ok() ? "started" : started.error();
    }

    // The count runs from the start of the test and is not reset between installs: two installs
    // that each download once give 1 and then 2.
    std::size_t downloads() { return world_.requests(kReleases).size(); }

    // A recording that a test left running is stopped and waited for before the base fixture takes
    // down its own part.
    void TearDown() override {
        recorder::stop_and_wait(recorder_);
        RecorderFixture::TearDown();
    }

    // Declared before the service and the platform, so it is destroyed after both of them.
    dp::test::FakeWorld world_;
    Service service_;
    test::FakeServicePlatform platform_;
    std::string program_;
    std::string public_key_;
};

// The cases share one service and run in order, so the "null" cases also show that a check clears
// an older find: 0.2.0 fills the slot, and the following 0.1.1 must leave it empty.
TEST_F(UpdateTest, ACheckKeepsOnlyAReleaseNewerThanTheRunningVersion) {
    struct Case {
        const char* announced;  // null: the endpoint announces nothing
        const char* answer;
    };
    // Order follows semantic versioning. With 0.1.1 running, 0.1.1-beta.2 is a pre-release of the
    // same version and sorts before it, while 0.1.2-rc.1 already has a higher patch number and is
    // offered. Build metadata such as +linux stays in the answer.
    const Case cases[] = {
        {nullptr, "null"},
        {"0.2.0", "0.2.0"},
        {"0.1.1", "null"},
        {"0.1.0", "null"},
        {"0.1.1-beta.2", "null"},
        {"0.1.2-rc.1", "0.1.2-rc.1"},
        {"1.0.0+linux", "1.0.0+linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced ? c.announced : "nothing");
        if (c.announced) {
            release({{"version", c.announced}});
        } else {
            release({{"none", true}});
        }
        EXPECT_EQ(check(), c.answer);
        auto kept = pending();
        if (std::string(c.answer) == "null") {
            EXPECT_FALSE(kept.has_value());
        } else {
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(kept->version, c.announced);
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test: 0 when the address begins with the release folder, npos otherwise.
            EXPECT_EQ(kept->url.rfind(world_.origin(0) + kReleases, 0), 0u);
        }
    }
    for (const auto& request : world_.requests(kEndpoint)) EXPECT_EQ(request["scheme"], "https");
}

// Each case first stores 0.3.0 with a good check. The failing check that follows must therefore
// remove an existing update, not merely avoid adding one, and an install afterwards has nothing to
// work on.
TEST_F(UpdateTest, AFailedCheckLeavesNoPendingUpdate) {
    const std::string http_release = "{http:0}{release}";
    struct Case {
        const char* name;
        Json release;
        std::string sentence;
    };
    const Case cases[] = {
        {"download over http", {{"version", "0.2.0"}, {"url", http_release}}, kDownloadNotHttps},
        {"server error", {{"version", "0.2.0"}, {"status", 500}}, kCheckFailed},
        {"endpoint moved",
         {{"version", "0.2.0"}, {"status", 302}, {"headers", {{"Location", "/latest.json"}}}},
         kCheckFailed},
        {"not JSON", {{"version", "0.2.0"}, {"body", "version=0.2.0"}}, kCheckFailed},
        {"no signature",
         {{"version", "0.2.0"}, {"body", R"({"version":"0.2.0","url":"https://example.com/p"})"}},
         kCheckFailed},
        {"version not semantic",
         {{"version", "0.2.0"},
          {"body", R"({"version":"v0.2.0","url":"https://example.com/p","signature":"c2ln"})"}},
         kCheckFailed},
        {"address not a URL",
         {{"version", "0.2.0"},
          {"body", R"({"version":"0.2.0","url":"example.com/p","signature":"c2ln"})"}},
         kCheckFailed},
        {"address over ftp",
         {{"version", "0.2.0"},
          {"body", R"({"version":"0.2.0","url":"ftp://example.com/p","signature":"c2ln"})"}},
         kDownloadNotHttps},
        {"an array", {{"version", "0.2.0"}, {"body", "[]"}}, kCheckFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release({{"version", "0.3.0"}});
        ASSERT_EQ(check(), "0.3.0");
        release(c.release);
        EXPECT_EQ(check(), c.sentence);
        EXPECT_FALSE(pending().has_value());
        EXPECT_EQ(install(), kNoPendingUpdate);
    }
    // The 302 case names this path in its Location header, so an empty list shows that the check
    // does not follow redirects.
    EXPECT_TRUE(world_.requests("/latest.json").empty());
    // None of the announced downloads was fetched, neither by a check nor by an install that found
    // the slot empty.
    EXPECT_EQ(downloads(), 0u);
}

// The release stays good throughout and only the caller's settings are spoiled, so each failure
// comes from the updater's own configuration or from reaching the maker.
TEST_F(UpdateTest, TheUpdaterItselfMustBeUsable) {
    release({{"version", "0.2.0"}});
    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&, MakerSettings&)> change;
        std::string sentence;
    };
    // A bad origin is answered with the sentence for that origin rule, while an unreadable key or
    // running version gives kUpdaterUnavailable. The version 0.1 is unreadable because semantic
    // versions need three numbers.
    const Case cases[] = {
        {"maker origin over http",
         [&](UpdaterSettings&, MakerSettings& m) {
             m.app_origin = "http://" + world_.host(0).address;
         },
         kOriginNotBare},
        {"maker origin not a URL",
         [](UpdaterSettings&, MakerSettings& m) { m.app_origin = "zelto"; }, kOriginUnparsable},
        {"key unreadable", [](UpdaterSettings& u, MakerSettings&) { u.public_key = "key"; },
         kUpdaterUnavailable},
        {"running version unreadable",
         [](UpdaterSettings& u, MakerSettings&) { u.current_version = "0.1"; },
         kUpdaterUnavailable},
        {"maker unreachable",
         [&](UpdaterSettings&, MakerSettings& m) { m.app_origin = world_.untrusted_url(""); },
         kCheckFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fills the slot again, so that the failing check below has an update to clear.
        ASSERT_EQ(check(), "0.2.0");
        // Fresh settings are built in every round, so one case's change does not carry over to the
        // next.
        auto u = updater();
        auto m = maker();
        c.change(u, m);
        EXPECT_EQ(check(u, m), c.sentence);
        EXPECT_FALSE(pending().has_value());
    }
}

TEST_F(UpdateTest, AnInstallWhileRecordingIsRefusedBeforeAnyDownload) {
    // No check has run yet, so there is no update to install.
    EXPECT_EQ(install(), kNoPendingUpdate);
    release({{"version", "0.2.0"}});
    ASSERT_EQ(check(), "0.2.0");
    auto running = recorder::new_recording(folder_ + "/x.ts");
    // The recording is only entered in the shared state, which is what the install looks at. The
    // temporary guard ends with this statement, so the install can take the recorder's lock
    // itself.
    recorder::lock_recorder_state(recorder_)->active.emplace(std::move(running.active));

    EXPECT_EQ(install(), kRecordingActive);
    EXPECT_EQ(downloads(), 0u);
    // The refusal must not leave the flag set, or later recording starts would be turned away.
    EXPECT_FALSE(updating());
    EXPECT_TRUE(pending().has_value());
    // The entry was put in by hand, so it is taken out by hand before TearDown stops and waits for
    // recordings.
    recorder::lock_recorder_state(recorder_)->active.reset();
}

// Whatever goes wrong between the request and the verified bytes ends the same way: one sentence,
// the update still pending, the flag cleared and the old program in place.
TEST_F(UpdateTest, AFailedDownloadOrSignatureKeepsTheUpdateAndLeavesRecordingsAllowed) {
    struct Case {
        const char* name;
        Json release;
    };
    const Case cases[] = {
        {"bytes not the signed ones", {{"tamper", true}}},
        {"signed by another key", {{"key", "other"}}},
        {"signed for another version", {{"signed_version", "0.1.9"}}},
        {"signed for a longer version", {{"signed_version", "0.2.0.1"}}},
        {"download missing", {{"download", {{"status", 404}}}}},
        {"download cut short",
         {{"download", {{"cut", true}, {"headers", {{"Content-Length", "100000"}}}}}}},
        {"redirected to http", {{"url", "{https:0}/redirect?to={http:0}{release}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = c.release;
        options["version"] = "0.2.0";
        release(options);
        ASSERT_EQ(check(), "0.2.0");
        // Taken after the check, so that only requests made by the two installs count from here.
        const auto before = world_.requests("").size();
        EXPECT_EQ(install(), kDownloadFailed);
        EXPECT_TRUE(pending().has_value());
        EXPECT_FALSE(updating());
        // No folder is chosen in this test, so this refusal means that the update no longer stands
        // in the way.
        EXPECT_EQ(start_recording(), recorder::kChooseFolderFirst);
        // A second attempt downloads again.
        EXPECT_EQ(install(), kDownloadFailed);
        // More than before + 1 means at least two new requests after two attempts, so bytes from
        // the failed first attempt are not reused.
        EXPECT_GT(world_.requests("").size(), before + 1);
    }
    EXPECT_EQ(read_file(program_), kOldProgram);
    EXPECT_EQ(platform_.restarts, 0);
    // The redirect case offers an http address. No request in the whole log may have used that
    // scheme, even though the first hop was https.
    for (const auto& request : world_.requests("")) EXPECT_NE(request["scheme"], "http");
}

TEST_F(UpdateTest, AVerifiedUpdateReplacesTheProgramAndRelaunchesIt) {
    release({{"version", "0.2.0"}});
    ASSERT_EQ(check(), "0.2.0");
    const auto said = (root_ / "version.txt").string();
    std::string at_restart;
    // The hook runs inside install(), at the moment the restart is requested. By then the file
    // must already be replaced and the flag still set, which assertions made after the install
    // could not show.
    platform_.on_restart = [&] {
        EXPECT_TRUE(updating());
        at_restart = start_recording();
        // The relaunch runs the new program from the same path.
        EXPECT_EQ(test::run_program({program_, said}), 0);
    };

    EXPECT_EQ(install(), "installed");
    EXPECT_EQ(platform_.restarts, 1);
    EXPECT_EQ(at_restart, recorder::kStreamNotAllowed);
    EXPECT_EQ(read_file(said), "Desktop Player 0.2.0\n");
    EXPECT_EQ(read_file(program_), kNewProgram);
    // The mask drops everything but the permission and set-id bits before the comparison.
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
    // One entry in the folder means that no temporary or backup file was left beside the program.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 1);
    EXPECT_FALSE(pending().has_value());
    EXPECT_TRUE(updating());  // until the process ends
    // The slot was emptied by the success, so a second install ends here for want of an update,
    // although the flag is still set.
    EXPECT_EQ(install(), kNoPendingUpdate);
}

TEST_F(UpdateTest, AFailedInstallationAllowsRecordingsAgainAndKeepsTheUpdate) {
    release({{"version", "0.2.0"}});
    ASSERT_EQ(check(), "0.2.0");
    auto settings = updater();
    // The parent folder does not exist, so the new file has nowhere to go and the failure comes
    // after the download and verification.
    settings.executable = (root_ / "gone" / "desktop-player").string();
    EXPECT_EQ(install(settings), kInstallFailed);
    EXPECT_FALSE(updating());
    EXPECT_TRUE(pending().has_value());
    EXPECT_EQ(start_recording(), recorder::kChooseFolderFirst);
    EXPECT_EQ(platform_.restarts, 0);
    // The download had already happened when the installation failed. The next attempt raises the
    // count to 2, because the bytes are fetched anew.
    EXPECT_EQ(downloads(), 1u);

    // A folder in the program's place cannot be replaced by a file either.
    settings.executable = (root_ / "bin").string();
    EXPECT_EQ(install(settings), kInstallFailed);
    EXPECT_TRUE(fs::is_directory(root_ / "bin"));
    EXPECT_EQ(downloads(), 2u);
    // No check ran in between, so this success uses the very update that survived both failures.
    EXPECT_EQ(install(), "installed");
}

// A program installed where its user cannot write (a system folder, say) is never half
// replaced: the install is refused with its sentence and the old program still runs.
TEST_F(UpdateTest, AProgramInAFolderTheUserCannotWriteStaysAsItWas) {
    release({{"version", "0.2.0"}});
    ASSERT_EQ(check(), "0.2.0");
    // The outer folder is opened to all users so that an unprivileged one can reach bin. The
    // refusal then comes from bin's missing write permission and not from the path above it.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "bin", fs::perms(0555));
    platform_.install_as_nobody = true;
    const std::string answer = install();
    // Restored before the assertions, so that the folder can be cleaned up whatever they find.
    fs::permissions(root_ / "bin", fs::perms(0755));

    EXPECT_EQ(answer, kInstallFailed);
    EXPECT_EQ(platform_.restarts, 0);
    EXPECT_EQ(read_file(program_), kOldProgram);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 1);
    // Exit code 3 comes from the old script, which shows that it is still executable and not
    // merely unchanged in its bytes.
    EXPECT_EQ(test::run_program({program_}), 3);
    EXPECT_FALSE(updating());
    EXPECT_TRUE(pending().has_value());
}

// The server holds the download until it is told to go on, which opens a window for a recording to
// start inside the install. The install must then stop and save that recording before it asks for
// the restart.
TEST_F(UpdateTest, ARecordingStartedDuringTheDownloadIsSavedBeforeTheInstallation) {
    choose_folder(folder_);
    release({{"version", "0.2.0"}, {"download", {{"hold", "download"}}}});
    ASSERT_EQ(check(), "0.2.0");
    std::optional<recorder::RecorderState> at_restart;
    platform_.on_restart = [&] {
        auto state = recorder::lock_recorder_state(recorder_);
        // Only the message is copied out. The active recording is checked on the spot, while the
        // lock is held.
        at_restart = recorder::RecorderState{state->message, std::nullopt};
        EXPECT_FALSE(state->active.has_value());
    };

    auto installing = std::async(std::launch::async, [&] { return install(); });
    // Waiting for the release request proves that the install is past its first check for
    // recordings. A recording started earlier would have the install refused with
    // kRecordingActive.
    world_.wait_requests(kReleases);
    ASSERT_EQ(start_recording("/ts/endless?source=pattern&rate=200000"), "started");
    // Let a few packets reach the file before the download goes on.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto written = [&] {
        std::uintmax_t total = 0;
        for (const auto& e : fs::directory_iterator(folder_)) total += e.file_size();
        return total;
    };
    // Waits for 1880 bytes, ten transport stream packets of 188 bytes each. The deadline bounds
    // the loop, and if it passes first, the size check at the end fails.
    while (written() < 188 * 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    world_.call({{"op", "maker_go"}, {"name", "download"}});

    EXPECT_EQ(installing.get(), "installed");
    ASSERT_TRUE(at_restart.has_value());
    EXPECT_EQ(at_restart->message, recorder::kStoppedMessage);
    auto list = recorder::list_recordings(recorder_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    // The saved recording must hold at least what was seen on disk before the download went on, so
    // stopping it loses none of those packets.
    EXPECT_GE((*list)[0]["bytes"].get<std::uint64_t>(), 188u * 10);
    EXPECT_EQ(read_file(program_), kNewProgram);
}

// Six threads keep asking for a recording while an install goes from download to restart. One
// start wins and is saved; the others are refused, either because a recording runs or because the
// update blocks them.
TEST_F(UpdateTest, StartsFromManyCallersAcrossAnInstallAreSavedOrRefusedBeforeTheProgramChanges) {
    choose_folder(folder_);
    release({{"version", "0.2.0"}, {"download", {{"hold", "download"}}}});
    ASSERT_EQ(check(), "0.2.0");
    std::optional<recorder::RecorderState> at_restart;
    platform_.on_restart = [&] {
        auto state = recorder::lock_recorder_state(recorder_);
        at_restart = recorder::RecorderState{state->message, std::nullopt};
        // A recording still active at the restart replaces the message, so the comparison with
        // kStoppedMessage after the install fails.
        if (state->active) at_restart->message = "still recording";
    };
    auto installing = std::async(std::launch::async, [&] { return install(); });
    world_.wait_requests(kReleases);

    // Callers start again and again until they have seen the install end.
    constexpr int kCallers = 6;
    std::atomic<bool> installed{false};
    std::mutex answers_mutex;
    std::map<std::string, int> answers;
    // Sized in advance, so each thread writes only its own element and needs no lock. The main
    // thread reads them after joining.
    std::vector<std::string> last_answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            for (;;) {
                // Read before the start, not after it. Only an attempt that began after the
                // install had ended counts as a last answer; reading the flag afterwards could
                // count a start made during the install.
                const bool after = installed.load();
                std::string answer = start_recording("/stall?bytes=18800");
                {
                    // The lock covers only the count, so callers do not hold each other up during
                    // the starts themselves.
                    std::lock_guard lock(answers_mutex);
                    ++answers[answer];
                }
                if (after) {
                    last_answers[i] = answer;
                    return;
                }
            }
        });
    }
    // The download goes on once the recording that won holds its bytes.
    std::string path;
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until) {
        // The guard lives only for this if statement, so neither the size check nor the sleep
        // holds up the recorder.
        if (auto state = recorder::lock_recorder_state(recorder_); state->active)
            path = state->active->path;
        // With an error code, a missing file gives the largest possible value instead of an
        // exception, so it cannot be mistaken for 18800.
        if (!path.empty() && fs::file_size(path, ec) == 18800) break;
        std::this_thread::sleep_for(5ms);
    }
    world_.call({{"op", "maker_go"}, {"name", "download"}});
    EXPECT_EQ(installing.get(), "installed");
    // Set only after the install has returned, which lets each caller make one more start and
    // leave its loop.
    installed = true;
    for (auto& t : callers) t.join();

    ASSERT_TRUE(at_restart.has_value());
    EXPECT_EQ(at_restart->message, recorder::kStoppedMessage);
    EXPECT_EQ(answers["started"], 1);
    for (const auto& [answer, count] : answers) {
        EXPECT_TRUE(answer == "started" || answer == recorder::kRecordingRunning ||
                    answer == recorder::kStreamNotAllowed)
            << count << " times: " << answer;
    }
    // The flag stays set after a successful install, so even starts made afterwards are refused.
    for (const auto& answer : last_answers) EXPECT_EQ(answer, recorder::kStreamNotAllowed);
    auto list = recorder::list_recordings(recorder_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["bytes"], 18800);
    EXPECT_EQ(read_file(program_), kNewProgram);
}

TEST_F(UpdateTest, ACheckDuringAnInstallWaitsForItsEnd) {
    // The altered payload makes the install fail at verification once the download is let go.
    release({{"version", "0.2.0"}, {"tamper", true}, {"download", {{"hold", "download"}}}});
    ASSERT_EQ(check(), "0.2.0");
    std::atomic<bool> install_ended = false;
    auto installing = std::async(std::launch::async, [&] {
        auto answer = install();
        install_ended = true;
        return answer;
    });
    world_.wait_requests(kReleases);
    std::promise<void> checking;
    auto checked = std::async(std::launch::async, [&] {
        // Signals that this thread is about to call check(), so the download is not let go before
        // the second check is under way.
        checking.set_value();
        auto answer = check();
        // Read after the check has returned, so true means that the install had ended by then.
        return std::make_pair(answer, install_ended.load());
    });
    checking.get_future().wait();
    world_.call({{"op", "maker_go"}, {"name", "download"}});
    EXPECT_EQ(installing.get(), kDownloadFailed);
    auto [answer, after_install] = checked.get();
    EXPECT_EQ(answer, "0.2.0");
    EXPECT_TRUE(after_install);
    // One request belongs to the check at the start and one to the check that waited.
    EXPECT_EQ(world_.requests(kEndpoint).size(), 2u);
}

TEST_F(UpdateTest, AFailedServiceMutexStopsTheInstallBeforeAnythingChanges) {
    release({{"version", "0.2.0"}});
    ASSERT_EQ(check(), "0.2.0");
    try {
        auto guard = service_.lock_state();
        // The exception leaves the block while the guard is held. Unwinding through the guard
        // marks the service mutex as failed, and the install then meets that failure when it locks
        // the state.
        throw std::runtime_error("a holder ends abnormally");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(install(), kServiceStateFailed);
    EXPECT_EQ(read_file(program_), kOldProgram);
    EXPECT_EQ(platform_.restarts, 0);
    // The pending slot has a lock of its own, which still works after the state mutex has failed.
    EXPECT_TRUE(pending().has_value());
}

// Calls the updater's steps directly, to show that install() does not rely on the caller having
// verified the bytes.
TEST_F(UpdateTest, TheUpdaterVerifiesOnceMoreBeforeItInstalls) {
    release({{"version", "0.2.0"}});
    ASSERT_EQ(check(), "0.2.0");
    auto built = Updater::build(updater(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Updater>(built));
    const auto& u = std::get<Updater>(built);
    auto update = *pending();
    auto bytes = u.download(update);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, kNewProgram);
    // One added newline is enough for the bytes to differ from the signed ones.
    EXPECT_FALSE(u.install(update, *bytes + "\n"));
    auto other = update;
    other.version = "0.2.1";
    // Bytes and signature are right here, but the signature was made for 0.2.0 and the update now
    // claims 0.2.1.
    EXPECT_FALSE(u.install(other, *bytes));
    EXPECT_EQ(read_file(program_), kOldProgram);
    EXPECT_TRUE(u.install(update, *bytes));
    EXPECT_EQ(read_file(program_), kNewProgram);

    // Without the version rule, the key alone decides.
    auto lenient_settings = updater();
    // With the rule off, the same 0.2.1 update passes because its bytes match the signature, while
    // altered bytes still fail.
    lenient_settings.require_signed_version = false;
    auto lenient = std::get<Updater>(Updater::build(lenient_settings, std::nullopt));
    EXPECT_TRUE(lenient.verify(other, *bytes));
    EXPECT_FALSE(lenient.verify(other, *bytes + "\n"));
}

// Root may write anywhere, so the refusal is tried as an unprivileged user in a child process.
TEST(ExecutableInstall, AFolderTheUserCannotWriteLeavesTheProgramAsItWas) {
    dp::test::TempFolder dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const auto program = dir.join("desktop-player");
    { std::ofstream(program, std::ios::binary) << kOldProgram; }
    fs::permissions(program, fs::perms(0755));
    // Without write permission on the folder no entry can be created or renamed in it, whatever
    // the file's own bits allow.
    fs::permissions(dir.path(), fs::perms(0555));

    bool replaced = true;
    if (::geteuid() == 0) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, because after the user id is dropped the process may no longer
            // change its group. Code 2 keeps a failed drop apart from the outcomes 0, refused, and
            // 1, replaced. _exit ends the child without returning into the test, which would run
            // the parent's cleanup a second time.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(replace_executable(program, kNewProgram) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "cannot drop privileges here";
        replaced = WEXITSTATUS(status) != 0;
    } else {
        replaced = replace_executable(program, kNewProgram);
    }
    fs::permissions(dir.path(), fs::perms(0755));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(read_file(program), kOldProgram);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ExecutableInstall, KeepsTheOldPermissionsAndMakesReadersExecutors) {
    dp::test::TempFolder dir;
    const auto program = dir.join("desktop-player");
    { std::ofstream(program, std::ios::binary) << kOldProgram; }
    fs::permissions(program, fs::perms(0640));
    ASSERT_TRUE(replace_executable(program, kNewProgram));
    // Execute is added wherever read was set: 0640 becomes 0750, as the owner's 6 turns into 7,
    // the group's 4 into 5, and others stay at 0.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(read_file(program), kNewProgram);
    // A relative path would land wherever the process happens to be.
    EXPECT_FALSE(replace_executable("dp-relative-program", kNewProgram));
    EXPECT_FALSE(fs::exists("dp-relative-program"));
    EXPECT_FALSE(running_executable().empty());
}

}  // namespace
}  // namespace dp::service
