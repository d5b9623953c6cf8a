#include "recorder/transfer/mp4_remux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/fake_world.h"

namespace dp::recorder {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A recording folder and a folder of fake programs that is put first on PATH.
class Mp4RemuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("dp-remux-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "rec");
        fs::create_directories(root_ / "bin");
        ts_ = (root_ / "rec" / "News - Live TV - 2026-01-31 20-05.ts").string();
        mp4_ = (root_ / "rec" / "News - Live TV - 2026-01-31 20-05.mp4").string();
        std::ofstream(ts_) << std::string(188, 'G');
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(root_);
    }

    // Installs a fake "ffmpeg" whose body is `script` and makes it the only one on PATH. Each
    // run notes its process id, which leads its process group, in `runs`.
    void fake_ffmpeg(const std::string& script) {
        auto path = root_ / "bin" / "ffmpeg";
        std::ofstream(path) << "#!/bin/sh\necho $$ >> '" << (root_ / "runs").string() << "'\n"
                            << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
        ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }

    // The process ids of the fake's runs so far.
    std::vector<pid_t> runs() const {
        std::vector<pid_t> out;
        std::ifstream in(root_ / "runs");
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }

    // The conversion on a thread of its own. When it has not answered within `limit`, the fake's
    // process groups are ended so that the test goes on, and the answer is none.
    std::optional<Status> remux_within(std::chrono::seconds limit, const base::Interrupt& give_up) {
        auto answer = std::async(std::launch::async,
                                 [&] { return remux_to_mp4(ts_, mp4_, free_bytes, give_up); });
        if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
        // Again and again: a conversion may start one more run after a killed one.
        do {
            for (pid_t group : runs()) ::kill(-group, SIGKILL);
        } while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
        return std::nullopt;
    }

    // Files other than the recording and the MP4 (a temporary file left behind, say).
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_ / "rec")) {
            if (e.path() != ts_ && e.path() != mp4_) out.push_back(e.path().filename());
        }
        return out;
    }

    fs::path root_;
    std::string ts_, mp4_, saved_path_;
};

TEST_F(Mp4RemuxTest, PassesTheExactCommandLineAndMovesTheOutputInPlaceOwnerOnly) {
    fake_ffmpeg("printf '%s\\n' \"$@\" > '" + (root_ / "args").string() + "'; printf fmp4");
    ASSERT_TRUE(remux_to_mp4(ts_, mp4_).ok());
    EXPECT_EQ(read_file(mp4_), "fmp4");
    EXPECT_EQ(read_file(root_ / "args"),
              "-nostdin\n-loglevel\nerror\n-protocol_whitelist\nfile,pipe\n-f\nmpegts\n-i\n" + ts_ +
                  "\n-map\n0:v?\n-map\n0:a?\n-c\ncopy\n-movflags\n"
                  "frag_keyframe+empty_moov+default_base_moof\n-f\nmp4\npipe:1\n");
    struct stat st {};
    ASSERT_EQ(::stat(mp4_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(ts_), std::string(188, 'G'));
    EXPECT_TRUE(strays().empty());
}

// A terminal's Ctrl-C or hang-up goes to the program's process group; the program then saves
// its recording, and the conversion it waits for must not have had the signal too.
TEST_F(Mp4RemuxTest, FfmpegIsOutOfReachOfTheProgramsTerminalSignals) {
    // Fifth field of /proc/PID/stat: the process group (neither name here has blanks).
    fake_ffmpeg(
        "set -- $(cat /proc/$$/stat); own=$5; set -- $(cat /proc/$PPID/stat); "
        "[ \"$own\" != \"$5\" ] && printf fmp4");
    ASSERT_TRUE(remux_to_mp4(ts_, mp4_).ok()) << "FFmpeg ran in the program's process group";
    EXPECT_EQ(read_file(mp4_), "fmp4");
}

// Only a run that exits with a code other than 0 is tried again (with the AAC header filter); one
// ended by a signal was stopped, and running it again would only double the wait.
TEST_F(Mp4RemuxTest, FailuresKeepTheRecordingAndLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        const char* script;  // nullptr: no ffmpeg on PATH at all
        const char* sentence;
        std::size_t runs;
    };
    const Case cases[] = {
        {"missing program", nullptr, kFfmpegMissing, 0},
        {"not executable", "", kFfmpegMissing, 0},
        {"exits 1 after output", "printf partial; exit 1", kCodecsNotCopied, 2},
        {"killed by SIGKILL", "printf partial; kill -9 $$", kCodecsNotCopied, 1},
        {"ended by SIGTERM", "printf partial; kill -TERM $$", kCodecsNotCopied, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "runs");
        if (c.script == nullptr) {
            ::setenv("PATH", (root_ / "empty").string().c_str(), 1);
        } else {
            fake_ffmpeg(c.script);
            if (std::string(c.name) == "not executable") {
                fs::permissions(root_ / "bin" / "ffmpeg", fs::perms::owner_read);
                ::setenv("PATH", (root_ / "bin").string().c_str(), 1);
            }
        }
        auto result = remux_to_mp4(ts_, mp4_);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.sentence);
        EXPECT_FALSE(fs::exists(mp4_));
        EXPECT_TRUE(strays().empty());
        EXPECT_EQ(read_file(ts_), std::string(188, 'G'));
        EXPECT_EQ(runs().size(), c.runs);
    }
}

// A conversion not done when it is given up ends at once, whatever FFmpeg does: FFmpeg's whole
// process group is killed, the temporary file removed and the .ts left as it was, and the
// conversion fails as one whose FFmpeg did not exit with 0. It is not run again.
TEST_F(Mp4RemuxTest, AConversionGivenUpEndsWhateverFfmpegDoes) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"ignores every signal but SIGKILL and writes nothing",
         "trap '' TERM INT HUP; exec sleep 1000"},
        {"writes part of its output, then hangs", "trap '' TERM INT HUP; printf part; sleep 1000"},
        {"ends its output but never exits", "printf all; exec sleep 1000 >/dev/null"},
        {"leaves a process of its own behind", "printf all; sleep 1000 & exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "runs");
        fake_ffmpeg(c.script);
        const auto given_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        auto result = remux_within(std::chrono::seconds(20), base::Interrupt(given_up_at));
        if (!result) {
            ADD_FAILURE() << "the conversion was still waiting for FFmpeg";
            continue;
        }
        EXPECT_GE(std::chrono::steady_clock::now(), given_up_at);
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error(), kCodecsNotCopied);
        EXPECT_FALSE(fs::exists(mp4_));
        EXPECT_TRUE(strays().empty());
        EXPECT_EQ(read_file(ts_), std::string(188, 'G'));
        ASSERT_EQ(runs().size(), 1u);
        EXPECT_FALSE(dp::test::process_group_runs(runs().front()));
    }
}

TEST_F(Mp4RemuxTest, AFailedRunIsRetriedOnceWithTheAacHeaderFilter) {
    // Succeeds only when asked to convert ADTS headers; the retry starts the output afresh.
    fake_ffmpeg("case \"$*\" in *aac_adtstoasc*) printf good;; *) printf bad; exit 1;; esac");
    ASSERT_TRUE(remux_to_mp4(ts_, mp4_).ok());
    EXPECT_EQ(read_file(mp4_), "good");
}

TEST_F(Mp4RemuxTest, AnExistingMp4IsNeverReplaced) {
    std::ofstream(mp4_) << "mine";
    fake_ffmpeg("printf new");
    auto result = remux_to_mp4(ts_, mp4_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kMp4NotCreated);
    EXPECT_EQ(read_file(mp4_), "mine");
    EXPECT_TRUE(strays().empty());
}

TEST_F(Mp4RemuxTest, EmptyOutputWithSuccessMakesAnEmptyMp4) {
    fake_ffmpeg("exit 0");
    ASSERT_TRUE(remux_to_mp4(ts_, mp4_).ok());
    EXPECT_EQ(fs::file_size(mp4_), 0u);
}

TEST_F(Mp4RemuxTest, KeepsTheReserveBeforeEveryChunkAndKillsAWriterThatWouldPassIt) {
    // One 100-byte chunk: allowed at exactly reserve + 100 bytes free, refused one byte below.
    fake_ffmpeg("printf '%0100d' 0");
    auto exactly = [](const std::string&) -> Result<std::uint64_t> { return kReserveBytes + 100; };
    ASSERT_TRUE(remux_to_mp4(ts_, mp4_, exactly).ok());
    EXPECT_EQ(fs::file_size(mp4_), 100u);
    fs::remove(mp4_);

    // An endless writer is killed and waited for when the drive runs short.
    fake_ffmpeg("exec yes");
    auto short_by_one = [](const std::string&) -> Result<std::uint64_t> {
        return kReserveBytes + 1;
    };
    auto result = remux_to_mp4(ts_, mp4_, short_by_one);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kReserveMessage);
    EXPECT_FALSE(fs::exists(mp4_));
    EXPECT_TRUE(strays().empty());

    auto unreadable = [](const std::string&) -> Result<std::uint64_t> {
        return fail(kDriveMessage);
    };
    result = remux_to_mp4(ts_, mp4_, unreadable);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kDriveMessage);
}

TEST_F(Mp4RemuxTest, RealFfmpegCopiesStreamsWithTheSameDuration) {
    if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x90:rate=25 "
        "-f lavfi -i sine=frequency=440 -t 3 -c:v libx264 -preset ultrafast -g 25 "
        "-c:a aac -f mpegts '" +
        ts_ + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_TRUE(remux_to_mp4(ts_, mp4_).ok());

    auto probe = [&](const std::string& file) {
        auto out = root_ / "probe.txt";
        std::string cmd =
            "ffprobe -v error -show_entries stream=codec_type:format=duration "
            "-of default=nw=1 '" +
            file + "' > '" + out.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_file(out);
    };
    std::string ts_probe = probe(ts_), mp4_probe = probe(mp4_);
    // The kinds of streams (a TS lists its streams once more under its program).
    auto streams = [](const std::string& p) {
        std::set<std::string> kinds;
        std::istringstream lines(p);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("codec_type=", 0) == 0) kinds.insert(line);
        }
        return kinds;
    };
    auto duration = [](const std::string& p) {
        auto at = p.find("duration=");
        return std::stod(p.substr(at + 9));
    };
    EXPECT_EQ(streams(mp4_probe), (std::set<std::string>{"codec_type=audio", "codec_type=video"}));
    EXPECT_EQ(streams(ts_probe), streams(mp4_probe));
    EXPECT_NEAR(duration(ts_probe), duration(mp4_probe), 0.15);
}

}  // namespace
}  // namespace dp::recorder
