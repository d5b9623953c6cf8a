#include "recorder/file_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_folder.h"

namespace dp::recorder {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string kCjk = "\u4e2d";  // three bytes in UTF-8

struct NamePartCase {
    const char* label;
    std::string input;
    std::string channel_part;  // with fallback "Channel"
    std::string program_part;  // with fallback "Live TV"

    friend void PrintTo(const NamePartCase& c, std::ostream* out) { *out << c.label; }
};

class CleanNamePart : public ::testing::TestWithParam<NamePartCase> {};

TEST_P(CleanNamePart, KeepsSafeCharactersWithinLimitsAndFallsBack) {
    const auto& c = GetParam();
    EXPECT_EQ(clean_name_part(c.input, kChannelFallback), c.channel_part);
    EXPECT_EQ(clean_name_part(c.input, kProgramFallback), c.program_part);
}

std::vector<NamePartCase> name_part_cases() {
    const std::string letters40 = repeat("abcdefghij", 4);
    return {
        {"plain", "Sports 1", "Sports 1", "Sports 1"},
        {"path_escape", "../../etc/passwd", "etcpasswd", "etcpasswd"},
        {"punctuation_dropped_accent_kept", "Café: Live!", "Café Live", "Café Live"},
        {"empty", "", "Channel", "Live TV"},
        {"dots_blanks_symbols_only", ". .\u2605 \U0001F600..", "Channel", "Live TV"},
        {"forty_letters", letters40, letters40.substr(0, 35), letters40.substr(0, 35)},
        {"leading_blanks_count_before_trim", "     " + letters40, letters40.substr(0, 30),
         letters40.substr(0, 30)},
        {"thirty_fifth_char_blank", repeat("x", 34) + " y", repeat("x", 34), repeat("x", 34)},
        {"byte_limit_first", repeat(kCjk, 27), repeat(kCjk, 26), repeat(kCjk, 26)},
        {"byte_limit_ends_part", repeat(kCjk, 27) + "a", repeat(kCjk, 26), repeat(kCjk, 26)},
        {"exactly_eighty_bytes", repeat(kCjk, 26) + "ab", repeat(kCjk, 26) + "ab",
         repeat(kCjk, 26) + "ab"},
        {"numbers_of_other_scripts", "\u0663\u0664 \u00b2 \u00bd \u216b",
         "\u0663\u0664 \u00b2 \u00bd \u216b", "\u0663\u0664 \u00b2 \u00bd \u216b"},
        {"separators_quotes_controls_and_other_spaces_dropped", "a/b\\c:d\"e'f\tg\u00a0h\x01i\x7fj",
         "abcdefghij", "abcdefghij"},
        {"kept_ascii_marks", "News (HD) - 24_7.", "News (HD) - 24_7", "News (HD) - 24_7"},
        {"invalid_utf8_dropped", "a\xff\xc3z", "az", "az"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, CleanNamePart, ::testing::ValuesIn(name_part_cases()),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(FilterNameChars, CountsTrimmedCharactersAndStopsAtTheLimit) {
    EXPECT_EQ(filter_name_chars("../../etc/passwd", 35), "....etcpasswd");
    EXPECT_EQ(filter_name_chars("abcdef", 3), "abc");
    EXPECT_EQ(filter_name_chars("abc", 0), "");
}

TEST(TrimNamePart, RemovesOnlyFullStopsAndAsciiBlanksAtTheEnds) {
    EXPECT_EQ(trim_name_part(" . a. b . "), "a. b");
    EXPECT_EQ(trim_name_part("\u00a0a\t"), "\u00a0a\t");
    EXPECT_EQ(trim_name_part("..."), "");
}

// 20:05 on 31 January 2026.
std::tm evening() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 31;
    t.tm_hour = 20;
    t.tm_min = 5;
    return t;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t entries(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST(CreateRecordingFile, NamesFromPartsAndTimeThenNumbersRepeats) {
    test::TempFolder folder;
    const std::string base = "Sports 1 - Evening News - 2026-01-31 20-05";
    for (const std::string suffix : {".ts", " (2).ts", " (3).ts"}) {
        auto created = create_recording_file(folder.path(), "Sports 1", "Evening News", evening());
        ASSERT_TRUE(created.ok()) << created.error();
        EXPECT_EQ(created->path, folder.join(base + suffix));
        ASSERT_TRUE(created->file.valid());
        // The answered descriptor is open for writing on the answered path, which starts empty.
        EXPECT_EQ(read_file(created->path), "");
        ASSERT_EQ(::write(created->file.get(), "x", 1), 1);
        EXPECT_EQ(read_file(created->path), "x");
    }
}

TEST(CreateRecordingFile, CreatesWithMode0666UnderTheMask) {
    test::TempFolder folder;
    mode_t mask = ::umask(0);
    ::umask(mask);
    auto created = create_recording_file(folder.path(), "a", "b", evening());
    ASSERT_TRUE(created.ok());
    struct stat st {};
    ASSERT_EQ(::stat(created->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(CreateRecordingFile, FallbacksAndZeroPaddedTime) {
    test::TempFolder folder;
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 7;
    t.tm_min = 8;
    auto created = create_recording_file(folder.path(), "///", "", t);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created->path, folder.join("Channel - Live TV - 2026-03-04 07-08.ts"));
}

TEST(CreateRecordingFile, TakesTheFirstFreeNumberAndNeverTouchesExistingNames) {
    test::TempFolder folder;
    const std::string base = folder.join("a - b - 2026-01-31 20-05");
    { std::ofstream(base + ".ts") << "keep"; }
    { std::ofstream(base + " (3).ts") << "keep 3"; }
    // A link in place of a free name must not be followed to its target.
    const std::string outside = folder.join("outside");
    ASSERT_EQ(::symlink(outside.c_str(), (base + " (2).ts").c_str()), 0);

    auto created = create_recording_file(folder.path(), "a", "b", evening());
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created->path, base + " (4).ts");
    EXPECT_EQ(read_file(base + ".ts"), "keep");
    EXPECT_EQ(read_file(base + " (3).ts"), "keep 3");
    EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST(CreateRecordingFile, RefusesWhenAllNineHundredNinetyNineNamesExist) {
    test::TempFolder folder;
    const std::string base = folder.join("a - b - 2026-01-31 20-05");
    { std::ofstream(base + ".ts"); }
    for (int n = 2; n <= 999; ++n) std::ofstream(base + " (" + std::to_string(n) + ").ts");
    ASSERT_EQ(entries(folder.path()), 999u);

    auto refused = create_recording_file(folder.path(), "a", "b", evening());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kTooManyRecordingsMessage);
    EXPECT_EQ(entries(folder.path()), 999u);

    // One free number is found however late it comes.
    std::filesystem::remove(base + " (999).ts");
    auto last = create_recording_file(folder.path(), "a", "b", evening());
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->path, base + " (999).ts");
}

TEST(CreateRecordingFile, FolderRemovedGivesTheCreateSentenceAndCreatesNothing) {
    test::TempFolder parent;
    const std::string folder = parent.join("recordings");
    std::filesystem::create_directory(folder);
    std::filesystem::remove(folder);

    auto refused = create_recording_file(folder, "a", "b", evening());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kCreateRecordingMessage);
    EXPECT_EQ(entries(parent.path()), 0u);
}

TEST(CreateRecordingFile, FolderThatIsAFileGivesTheCreateSentence) {
    test::TempFolder parent;
    const std::string not_a_folder = parent.join("file");
    { std::ofstream(not_a_folder) << "x"; }
    auto refused = create_recording_file(not_a_folder, "a", "b", evening());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kCreateRecordingMessage);
}

}  // namespace
}  // namespace dp::recorder
