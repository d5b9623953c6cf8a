#include "recorder/transfer/mp4_remux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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

    // Installs a fake "ffmpeg" whose body is `script` and makes it the only one on PATH.
    void fake_ffmpeg(const std::string& script) {
        auto path = root_ / "bin" / "ffmpeg";
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
        ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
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

TEST_F(Mp4RemuxTest, FailuresKeepTheRecordingAndLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        const char* script;  // nullptr: no ffmpeg on PATH at all
        const char* sentence;
    };
    const Case cases[] = {
        {"missing program", nullptr, kFfmpegMissing},
        {"not executable", "", kFfmpegMissing},
        {"exits 1 after output", "printf partial; exit 1", kCodecsNotCopied},
        {"killed by a signal", "printf partial; kill -9 $$", kCodecsNotCopied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
