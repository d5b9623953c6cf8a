/*
 * Tests the catalog from text to disk: parsing and formatting, loading and saving, finding its
 * path, and checking that a recorded file is still the same one. Parsing runs over the shared case
 * tables, while the tests that need files work on real ones in a ScratchDir that is deleted with
 * the test. Failures of the system are brought about by real means, such as lowered resource
 * limits or a directory standing where a file should go. Limits, signal handlers and environment
 * variables belong to the whole process, so each change is undone before the test that made it
 * ends.
 */
#include "recorder/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "recorder/catalog_cases.h"

namespace dp::recorder {
namespace {

using namespace std::string_literals;

// A fresh folder for one test, given by its canonical path so that identity checks hold inside it.
class ScratchDir {
public:
    // Aborts on failure because gtest's ASSERT macros return from the function and so cannot be
    // used in a constructor; without a folder no test here could go on.
    ScratchDir() {
        // mkdtemp writes the final name over the X's in this buffer, so it must be a modifiable
        // string, and afterwards it holds the path of the folder just made.
        std::string pattern = (std::filesystem::temp_directory_path() / "catalog-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // The temporary directory may itself be reached through a symbolic link, and
        // verify_file_identity refuses a path that is not canonical. Without this step the
        // positive identity tests would fail on such a system.
        root_ = std::filesystem::canonical(pattern).string();
    }
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor, which would end the process.
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would delete the same folder a second time, possibly while the other object is still
    // using it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& root() const { return root_; }
    std::string at(std::string_view relative) const { return base::join_path(root_, relative); }

private:
    std::string root_;
};

// Opening with trunc rewrites an existing file in place and keeps its inode. The ASSERT leaves
// only this function, so a caller carries on after a failed write, with the test already marked as
// failed.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// content also proves that the file is there.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no set order; sorting lets callers compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

using test::catalog;
using test::identity;
using test::kMax64;

// ---------------------------------------------------------------------------------------------
// Reading.

TEST(CatalogRead, AcceptsEveryFormTheReaderAllows) {
    for (const auto& c : test::catalog_accepted_cases()) {
        auto result = parse_catalog(c.text);
        // The ASSERT ends the test at the first text that fails to parse, because the lines below
        // dereference the result.
        ASSERT_TRUE(result.ok()) << c.what << ": " << c.text;
        EXPECT_EQ(*result, c.expected) << c.what;
        if (result.ok()) {
            // The first key form is kept, which map equality alone would not show.
            std::vector<std::string> keys, expected_keys;
            // Keys are gathered in map order on both sides. For the text with /a/b.ts and
            // /a//b.ts, a reader that kept the later spelling would pass the comparison above and
            // fail here.
            for (const auto& entry : result->files) keys.push_back(entry.first);
            for (const auto& entry : c.expected.files) expected_keys.push_back(entry.first);
            EXPECT_EQ(keys, expected_keys) << c.what;
        }
    }
}

TEST(CatalogRead, RefusesEverythingElseWithOneSentence) {
    for (const auto& c : test::catalog_refused_cases()) {
        auto result = parse_catalog(c.text);
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), kCatalogUnreadable) << c.what;
    }
}

TEST(CatalogRead, SkippedValuesMayNestToAnyDepth) {
    // A reader that called itself for each bracket would need 200000 nested calls and would very
    // likely run out of stack, so this depth checks that skipping does not lean on the call stack.
    constexpr std::size_t kDepth = 200000;
    std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
    std::string objects;
    // Builds {"k":{"k": and so on around a single 0, since an object, unlike an array, needs a
    // value at its innermost level.
    for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"k\":";
    objects += "0" + std::string(kDepth, '}');
    for (const auto& value : {arrays, objects}) {
        // The deep value is placed twice, under an unknown top-level key and under an unknown key
        // of an identity, so skipping is tested in both places. The inode after it shows that
        // reading resumes at the right spot.
        auto result = parse_catalog("{\"x\":" + value + ",\"files\":{\"/a.ts\":{\"y\":" + value +
                                    ",\"inode\":1}}}");
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, catalog(std::nullopt, {{"/a.ts", identity(1)}}));
    }
    // One bracket short stays unreadable.
    EXPECT_FALSE(parse_catalog("{\"x\":" + arrays.substr(1) + ",\"files\":{}}").ok());
}

TEST(CatalogLoad, MissingFileIsTheEmptyCatalogAndCreatesNothing) {
    ScratchDir dir;
    // The parent directory is missing too, so the empty listing below shows that loading made
    // neither the file nor its directory.
    std::string path = dir.at("io.zelto.desktop/recordings.json");
    auto result = load_catalog(path);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, Catalog{});
    EXPECT_TRUE(names_in(dir.root()).empty());
}

TEST(CatalogLoad, OpenAndReadFailuresHaveTheirOwnSentences) {
    ScratchDir dir;
    write_file(dir.at("plain"), "x");
    // A parent that is a regular file: the name cannot be opened, and it is not simply missing.
    auto below_file = load_catalog(dir.at("plain/recordings.json"));
    ASSERT_FALSE(below_file.ok());
    // The system reports "not a directory" here instead of "no such file". Taking the two alike
    // would turn a broken path into an empty catalog.
    EXPECT_EQ(below_file.error(), kCatalogOpenFailed);

    // A directory opens but cannot be read.
    ASSERT_EQ(::mkdir(dir.at("recordings.json").c_str(), 0755), 0);
    auto directory = load_catalog(dir.at("recordings.json"));
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), kCatalogUnreadable);
}

TEST(CatalogLoad, DamagedFileStaysAsItIs) {
    ScratchDir dir;
    std::string path = dir.at("recordings.json");
    // Lacks only the final closing brace, so the entry for /x/a.ts is complete before the error
    // shows. The load must still fail as a whole and not return the part already read.
    const std::string damaged = R"({"folder":"/x","files":{"/x/a.ts":[null,1]})";
    write_file(path, damaged);
    auto result = load_catalog(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kCatalogUnreadable);
    EXPECT_EQ(read_file(path), damaged);
}

// Reads the same paths again and again while the files change underneath, so an answer wrongly
// kept from an earlier read would show up as a mismatch.
TEST(CatalogReadShared, FollowsEveryChangeOfTheText) {
    ScratchDir dir;
    const std::string path = dir.at("recordings.json");
    const std::string other = dir.at("other.json");
    const Catalog first = catalog("/tv", {{"/tv/a.ts", identity(1)}});
    // The same length as the first text, written in place: neither the size nor the inode moves.
    const Catalog second = catalog("/tv", {{"/tv/a.ts", identity(2)}});
    const Catalog third = catalog("/films", {{"/films/b.ts", identity(30)}});
    struct Step {
        const char* what;
        // Runs just before the read. An ASSERT inside it leaves only the lambda, so the read that
        // follows still takes place.
        std::function<void()> change;
        std::string read;
        std::optional<Catalog> expected;  // none: the read fails as unreadable
    };
    // The steps depend on their order, as each finds the files as the last one left them. "back to
    // the first file" expects `second` because "rewritten in place" put it there, and the step
    // before it reads another path in between. The lambdas capture by reference, so the list must
    // not outlive the locals above.
    const std::vector<Step> steps = {
        {"no file yet", [] {}, path, Catalog{}},
        {"first text", [&] { write_file(path, *format_catalog(first)); }, path, first},
        {"read again", [] {}, path, first},
        {"rewritten in place", [&] { write_file(path, *format_catalog(second)); }, path, second},
        {"another file", [&] { write_file(other, *format_catalog(first)); }, other, first},
        {"back to the first file", [] {}, path, second},
        {"saved anew", [&] { ASSERT_TRUE(save_catalog(path, third).ok()); }, path, third},
        {"damaged", [&] { write_file(path, "{\"folder\":"); }, path, std::nullopt},
        {"mended", [&] { write_file(path, *format_catalog(third)); }, path, third},
        {"removed", [&] { std::filesystem::remove(path); }, path, Catalog{}},
    };
    for (const Step& step : steps) {
        step.change();
        auto read = read_catalog(step.read);
        if (!step.expected) {
            ASSERT_FALSE(read.ok()) << step.what;
            EXPECT_EQ(read.error(), kCatalogUnreadable) << step.what;
            continue;
        }
        ASSERT_TRUE(read.ok()) << step.what << ": " << read.error();
        // The first star opens the result and the second reaches the catalog it refers to;
        // load_catalog, by contrast, gives the catalog directly.
        EXPECT_EQ(**read, *step.expected) << step.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing.

TEST(CatalogWrite, WritesTheExactCompactForm) {
    struct Case {
        const char* what;
        Catalog value;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", Catalog{}, R"({"folder":null,"files":{}})"},
        {"one recording",
         catalog("/data/tv", {{"/data/tv/News - Evening - 2026-01-31 20-00.ts",
                               identity(81234, FileTime{1769889600, 250000000})}}),
         R"({"folder":"/data/tv","files":{"/data/tv/News - Evening - 2026-01-31 20-00.ts":{"created":{"secs_since_epoch":1769889600,"nanos_since_epoch":250000000},"inode":81234}}})"},
        {"absent creation time and extreme numbers",
         catalog(std::nullopt, {{"/a.ts", identity(0)},
                                {"/b.ts", identity(kMax64, FileTime{kMax64, 999999999})}}),
         R"({"folder":null,"files":{"/a.ts":{"created":null,"inode":0},"/b.ts":{"created":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":999999999},"inode":18446744073709551615}}})"},
        {"component order, not string order",
         catalog("/data/tv", {{"/data/tv/b.ts", identity(1)},
                              {"/data/tv/b-c.ts", identity(2)},
                              {"/data/tv/b c.ts", identity(3)},
                              {"/data/tv/b/x.ts", identity(4)}}),
         R"({"folder":"/data/tv","files":{"/data/tv/b/x.ts":{"created":null,"inode":4},"/data/tv/b c.ts":{"created":null,"inode":3},"/data/tv/b-c.ts":{"created":null,"inode":2},"/data/tv/b.ts":{"created":null,"inode":1}}})"},
        {"escapes",
         catalog("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80",
                 {{"/\x0b\x1b.ts", identity(1)}}),
         "{\"folder\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\","
         "\"files\":{\"/\\u000b\\u001b.ts\":{\"created\":null,\"inode\":1}}}"},
        {"escaped NUL", catalog("/a\0b"s), R"({"folder":"/a\u0000b","files":{}})"},
    };
    for (const auto& c : cases) {
        auto text = format_catalog(c.value);
        ASSERT_TRUE(text.has_value()) << c.what;
        EXPECT_EQ(*text, c.expected) << c.what;
        // What is written reads back as the same catalog.
        auto back = parse_catalog(*text);
        ASSERT_TRUE(back.ok()) << c.what;
        EXPECT_EQ(*back, c.value) << c.what;
    }
}

TEST(CatalogWrite, RefusesPathsThatAreNotUtf8) {
    // In turn: a byte that never occurs in UTF-8, an overlong slash, an encoded surrogate, and a
    // cut-off sequence in a file key. The last catalog also holds a good path, so one bad key must
    // refuse the whole text.
    const Catalog cases[] = {
        catalog("/\xFF"),
        catalog("/\xC0\xAF"),
        catalog("/\xED\xA0\x80"),
        catalog(std::nullopt, {{"/ok.ts", identity(1)}, {"/\xC3.ts", identity(2)}}),
    };
    for (const auto& c : cases) EXPECT_FALSE(format_catalog(c).has_value());
}

// ---------------------------------------------------------------------------------------------
// Saving.

class CatalogSave : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in the order they are declared, and the
    // paths below are made from it.
    ScratchDir dir_;
    const std::string data_dir_ = dir_.at("share/io.zelto.desktop");
    const std::string path_ = dir_.at("share/io.zelto.desktop/recordings.json");
    const std::string old_ = R"({"folder":"/old","files":{}})";
    const Catalog next_ = catalog("/new", {{"/new/a.ts", identity(3, FileTime{4, 5})}});

    // Called only by tests that need an earlier catalog. The others start without the share
    // directory, which lets them test its creation or put something else in its place.
    void put_old_file() {
        ASSERT_TRUE(std::filesystem::create_directories(data_dir_));
        write_file(path_, old_);
    }

    // The save failed with `sentence`, the old catalog is byte for byte as it was and no
    // temporary file is left beside it.
    void expect_failed_cleanly(const Status& status, const char* sentence) {
        // Opens files itself, so a test that lowers a limit must restore it before calling this.
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), sentence);
        EXPECT_EQ(read_file(path_), old_);
        EXPECT_EQ(names_in(data_dir_), std::vector<std::string>{"recordings.json"});
    }
};

TEST_F(CatalogSave, CreatesTheDirectoryAndWritesPrivately) {
    // umask has no way to read the mask without setting it, so it is set to 0 for a moment and put
    // straight back.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(save_catalog(path_, next_).ok());
    EXPECT_EQ(
        read_file(path_),
        R"({"folder":"/new","files":{"/new/a.ts":{"created":{"secs_since_epoch":4,"nanos_since_epoch":5},"inode":3}}})");
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // With a mask of 022, for example, the file must come out as 0600 and both directories as
    // 0755. Taking the mask into account lets the test pass under any umask.
    EXPECT_EQ(st.st_mode & 07777, 0600u & ~mask);
    for (const auto& made : {dir_.at("share"), data_dir_}) {
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << made;
    }
    EXPECT_EQ(names_in(data_dir_), std::vector<std::string>{"recordings.json"});
    auto loaded = load_catalog(path_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, next_);
}

TEST_F(CatalogSave, ReplacesTheOldFileWhole) {
    put_old_file();
    ASSERT_TRUE(save_catalog(path_, Catalog{}).ok());
    // The new text is 26 bytes and the old one 28, so a save that overwrote the old file without
    // cutting it would leave two stray bytes at the end.
    EXPECT_EQ(read_file(path_), R"({"folder":null,"files":{}})");
    EXPECT_EQ(names_in(data_dir_), std::vector<std::string>{"recordings.json"});
}

TEST_F(CatalogSave, PathWithoutParentIsRefused) {
    // Neither the root nor an empty path has a parent directory in which the catalog could be
    // placed.
    for (const char* path : {"/", ""}) {
        auto status = save_catalog(path, next_);
        ASSERT_FALSE(status.ok()) << path;
        EXPECT_EQ(status.error(), kCatalogInvalidDirectory) << path;
    }
}

TEST_F(CatalogSave, DirectoryThatCannotBeCreated) {
    // A regular file takes the name of the upper directory, so nothing can be created below it.
    // The last check shows that the save did not replace it.
    write_file(dir_.at("share"), "not a directory");
    auto status = save_catalog(path_, next_);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), kCatalogCreateDirectoryFailed);
    EXPECT_EQ(read_file(dir_.at("share")), "not a directory");
}

TEST_F(CatalogSave, PathThatIsNotUtf8FailsTheWriteAndKeepsTheOldFile) {
    put_old_file();
    // A bad folder and a bad file key are tried in turn. The first call also proves that the old
    // file is intact, so the second starts from the same state.
    expect_failed_cleanly(save_catalog(path_, catalog("/\xFF")), kCatalogWriteFailed);
    expect_failed_cleanly(save_catalog(path_, catalog(std::nullopt, {{"/\xFE.ts", identity(1)}})),
                          kCatalogWriteFailed);
}

// Lowers one resource limit of this process for the life of the object.
class ScopedLimit {
public:
    ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
        ::getrlimit(resource_, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit goes down. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(resource_, &lowered) == 0;
    }
    ~ScopedLimit() { ::setrlimit(resource_, &saved_); }
    bool ok() const { return ok_; }

private:
    int resource_;
    rlimit saved_{};
    bool ok_ = false;
};

TEST_F(CatalogSave, TemporaryFileThatCannotBeCreated) {
    // Tests run as root, for whom permission bits stop nothing; running out of descriptors makes
    // the creation of the temporary file fail instead.
    put_old_file();
    // open returns the lowest free descriptor number, and the limit is one above the highest
    // number allowed. If the probe gets 3, a limit of 3 makes the next open fail, while
    // descriptors already in use keep working.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // Declared outside the inner block so that the result outlives the limit: the checks below
    // open files and would fail while it is in force.
    Status status = success();
    {
        ScopedLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(probe));
        ASSERT_TRUE(limit.ok());
        status = save_catalog(path_, next_);
    }
    expect_failed_cleanly(status, kCatalogSaveFailed);
}

TEST_F(CatalogSave, WriteFailureRemovesTheTemporaryFile) {
    put_old_file();
    // By default this signal ends the process when a file grows past its limit. With it ignored,
    // the write returns an error that the save can handle.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    Status status = success();
    {
        // The text of next_ is far longer than 8 bytes, so the temporary file can be created but
        // not filled.
        ScopedLimit limit(RLIMIT_FSIZE, 8);
        ASSERT_TRUE(limit.ok());
        status = save_catalog(path_, next_);
    }
    std::signal(SIGXFSZ, previous);
    expect_failed_cleanly(status, kCatalogWriteFailed);
}

TEST_F(CatalogSave, RenameFailureRemovesTheTemporaryFile) {
    // A directory with something in it stands at the catalog's own path. The temporary file can be
    // written beside it, but the rename onto it fails, and the entry inside must survive.
    ASSERT_TRUE(std::filesystem::create_directories(path_ + "/occupied"));
    auto status = save_catalog(path_, next_);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), kCatalogRenameFailed);
    EXPECT_EQ(names_in(data_dir_), std::vector<std::string>{"recordings.json"});
    EXPECT_EQ(names_in(path_), std::vector<std::string>{"occupied"});
}

// ---------------------------------------------------------------------------------------------
// Location.

std::optional<std::string> no_account_home() {
    return std::nullopt;
}
// An empty home is tested apart from a missing one: used as it is, it would give the path
// /.local/share, whereas the last case expects no location at all.
std::optional<std::string> empty_account_home() {
    return std::string();
}
std::optional<std::string> account_home() {
    return std::string("/home/account");
}

TEST(CatalogPath, FollowsTheDataDirectoryRule) {
    struct Case {
        const char* xdg;
        const char* home;
        // The account lookup is passed in as a function, so the cases do not depend on the account
        // that runs the tests.
        std::optional<std::string> (*account)();
        std::optional<std::string> expected;  // nullopt: cannot be located
    };
    const std::string tail = "/io.zelto.desktop/recordings.json";
    // The first usable source wins. An XDG value counts only if it is absolute, so "relative"
    // falls through to HOME and gives /home/u/.local/share. An unset or empty HOME falls through
    // to the account. A trailing slash, as in /data/, must not be doubled in the result. With an
    // absolute XDG value no home is needed.
    const Case cases[] = {
        {"/data", "/home/u", account_home, "/data" + tail},
        {"/data/", "/home/u", account_home, "/data" + tail},
        {"relative", "/home/u", account_home, "/home/u/.local/share" + tail},
        {"", "/home/u/", account_home, "/home/u/.local/share" + tail},
        {nullptr, "/home/u", no_account_home, "/home/u/.local/share" + tail},
        {nullptr, "", account_home, "/home/account/.local/share" + tail},
        {nullptr, nullptr, account_home, "/home/account/.local/share" + tail},
        {"/data", nullptr, no_account_home, "/data" + tail},
        {nullptr, nullptr, no_account_home, std::nullopt},
        {"rel", "", empty_account_home, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = catalog_path_from(c.xdg, c.home, c.account);
        // Building a std::string from a null pointer is undefined, so unset variables get a text
        // of their own.
        std::string what =
            std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)");
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << what;
            EXPECT_EQ(*result, *c.expected) << what;
        } else {
            ASSERT_FALSE(result.ok()) << what;
            EXPECT_EQ(result.error(), kCatalogLocateFailed) << what;
        }
    }
}

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copies the old value, because the pointer from getenv may no longer hold it once the
        // variable is changed.
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that was unset is removed again and not set to "", since code can tell the
        // two apart.
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Keeps only the pointer, so the name must outlive the object; the tests pass string literals.
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(CatalogPath, ReadsTheEnvironmentAndTheAccount) {
    {
        // Each pair lives in its own block, so the first settings are undone before the second
        // pair saves what it finds.
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/share");
        ScopedEnv home("HOME", "/home/u");
        auto path = catalog_path();
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(*path, "/srv/share/io.zelto.desktop/recordings.json");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        // Without HOME the account database answers; every test account has a home directory.
        auto path = catalog_path();
        ASSERT_TRUE(path.ok());
        EXPECT_TRUE(path->ends_with("/.local/share/io.zelto.desktop/recordings.json")) << *path;
        EXPECT_EQ(path->front(), '/');
    }
}

// ---------------------------------------------------------------------------------------------
// File identity.

TEST(FileIdentityOf, TakesInodeAndBirthTimeWhenReported) {
    struct statx stx {};
    // The mask tells which fields the kernel filled in. The later steps change it while the birth
    // time stays in the struct, so code that ignored the mask would return the wrong identity.
    stx.stx_mask = STATX_INO | STATX_BTIME;
    stx.stx_ino = 81234;
    stx.stx_btime.tv_sec = 1769889600;
    stx.stx_btime.tv_nsec = 250000000;
    EXPECT_EQ(file_identity_of(stx), identity(81234, FileTime{1769889600, 250000000}));

    // Without a reported birth time the identity rests on the inode alone.
    stx.stx_mask = STATX_INO;
    EXPECT_EQ(file_identity_of(stx), identity(81234));

    // A birth time before the epoch cannot be stored; it counts as not reported.
    stx.stx_mask = STATX_INO | STATX_BTIME;
    stx.stx_btime.tv_sec = -1;
    EXPECT_EQ(file_identity_of(stx), identity(81234));
}

class VerifyIdentity : public ::testing::Test {
protected:
    ScratchDir dir_;
    const std::string file_ = dir_.at("News.ts");

    // The content must not be empty, because a file of zero bytes does not verify even when its
    // identity matches.
    void SetUp() override { write_file(file_, std::string(188, 'G')); }

    FileIdentity registered(const std::string& path) {
        auto metadata = path_metadata(path);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
        // failure an empty identity is returned and the test runs on, already marked as failed.
        EXPECT_TRUE(metadata.has_value()) << path;
        return metadata ? file_identity_of(*metadata) : FileIdentity{};
    }
};

TEST_F(VerifyIdentity, MatchesTheFileItRegistered) {
    FileIdentity id = registered(file_);
    EXPECT_TRUE(verify_file_identity(id, file_));

    // An open file's metadata gives the same identity as its path.
    base::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto open_metadata = file_metadata(fd.get());
    ASSERT_TRUE(open_metadata.has_value());
    EXPECT_EQ(file_identity_of(*open_metadata), id);

    // Doubled separators and "." pieces do not matter; the components are the same.
    EXPECT_TRUE(verify_file_identity(id, dir_.root() + "//News.ts"));
    EXPECT_TRUE(verify_file_identity(id, dir_.root() + "/./News.ts"));
}

TEST_F(VerifyIdentity, RefusesAChangedIdentity) {
    FileIdentity id = registered(file_);
    FileIdentity other_inode = id;
    other_inode.inode += 1;
    EXPECT_FALSE(verify_file_identity(other_inode, file_));
    // Some file systems report no birth time, so the test takes the branch that fits what this one
    // returned.
    if (id.created) {
        FileIdentity other_time = id;
        // The remainder keeps the count below one second: 999999999 becomes 0 instead of an
        // invalid 1000000000.
        other_time.created->nanoseconds = (other_time.created->nanoseconds + 1) % 1'000'000'000;
        EXPECT_FALSE(verify_file_identity(other_time, file_));
        FileIdentity no_time = id;
        // A stored identity without a creation time must not match a file that has one: a missing
        // time is a difference, not a wildcard.
        no_time.created.reset();
        EXPECT_FALSE(verify_file_identity(no_time, file_));
    } else {
        FileIdentity some_time = id;
        some_time.created = FileTime{1, 0};
        EXPECT_FALSE(verify_file_identity(some_time, file_));
    }
}

TEST_F(VerifyIdentity, ZeroByteFileNeverVerifies) {
    FileIdentity id = registered(file_);
    // Truncating keeps the inode and the birth time, so the size is the only thing left to refuse
    // the file by.
    ASSERT_EQ(::truncate(file_.c_str(), 0), 0);
    ASSERT_EQ(registered(file_), id);  // same file, same identity, yet empty
    EXPECT_FALSE(verify_file_identity(id, file_));
}

TEST_F(VerifyIdentity, RecreatedFileNoLongerVerifies) {
    FileIdentity id = registered(file_);
    // A second link keeps the old inode in use, so the new file cannot reuse its number.
    ASSERT_EQ(::link(file_.c_str(), dir_.at("kept").c_str()), 0);
    ASSERT_EQ(::unlink(file_.c_str()), 0);
    // Same path and same content as before, so only the identity can tell the new file from the
    // old one.
    write_file(file_, std::string(188, 'G'));
    EXPECT_NE(registered(file_).inode, id.inode);
    EXPECT_FALSE(verify_file_identity(id, file_));
}

TEST_F(VerifyIdentity, RefusesSymbolicLinksAndOtherKinds) {
    FileIdentity id = registered(file_);
    // A link to the file itself: its own metadata is the link's, not a regular file's.
    ASSERT_EQ(::symlink(file_.c_str(), dir_.at("link.ts").c_str()), 0);
    auto link_metadata = path_metadata(dir_.at("link.ts"));
    ASSERT_TRUE(link_metadata.has_value());
    EXPECT_TRUE(S_ISLNK(link_metadata->stx_mode));
    EXPECT_NE(file_identity_of(*link_metadata).inode, id.inode);
    EXPECT_FALSE(verify_file_identity(id, dir_.at("link.ts")));
    // A link on the way: the path is not its canonical form.
    ASSERT_EQ(::symlink(dir_.root().c_str(), dir_.at("via").c_str()), 0);
    // "via" points back to the scratch folder, so this path does reach the registered file and the
    // identity would match; the refusal rests on the path alone.
    EXPECT_FALSE(verify_file_identity(id, dir_.at("via/News.ts")));
    // ".." is not resolved when paths are compared.
    ASSERT_EQ(::mkdir(dir_.at("sub").c_str(), 0755), 0);
    EXPECT_FALSE(verify_file_identity(id, dir_.at("sub/../News.ts")));
    // A relative path is not canonical.
    EXPECT_FALSE(verify_file_identity(id, std::filesystem::relative(file_).string()));

    // The identity is taken from the directory itself, and for the pipe below likewise, so the
    // refusal cannot come from a mismatch: only regular files pass.
    EXPECT_FALSE(verify_file_identity(registered(dir_.at("sub")), dir_.at("sub")));
    ASSERT_EQ(::mkfifo(dir_.at("pipe").c_str(), 0644), 0);
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a check
    // that did so would hang the test.
    EXPECT_FALSE(verify_file_identity(registered(dir_.at("pipe")), dir_.at("pipe")));
    EXPECT_FALSE(verify_file_identity(id, dir_.at("missing.ts")));
    // By components this equals the registered path, but the system does not accept a slash after
    // a regular file's name, so the lookup itself fails.
    EXPECT_FALSE(verify_file_identity(id, file_ + "/"));
}

}  // namespace
}  // namespace dp::recorder
