/*
 * Covers the functions that take one typed argument out of a command's JSON object, or return a
 * sentence saying why they refuse it. Each refusal names the command and the key, and describes
 * the value found. Numbers and booleans are described with their value, but text only by its kind,
 * because it may hold a stream address with a password.
 */
#include "commands/command_args.h"

#include <gtest/gtest.h>

#include "commands/texts.h"

namespace dp::commands {
namespace {

using base::Json;

// The argument object as the bridge hands it over: JSON text from the page.
Json args(std::string_view text) {
    return Json::parse(text);
}

TEST(CommandArgs, U32TakesWholeNumbersInRangeOnly) {
    struct Case {
        std::string_view value;
        std::optional<std::uint32_t> accepted;
        std::string_view found;  // how the refusal names the value
    };
    // The upper bound is the largest 32-bit value, so 4294967295 passes and one more is refused.
    // Quoted digits are text and are not converted. An empty `accepted` marks a refusal, and
    // `found` is then the end of its sentence.
    const Case cases[] = {
        {"0", 0u, ""},
        {"5", 5u, ""},
        {"4294967295", 4294967295u, ""},
        {"4294967296", std::nullopt, "the number 4294967296"},
        {"-1", std::nullopt, "the number -1"},
        {"2.5", std::nullopt, "the number 2.5"},
        {"1e21", std::nullopt, "the number 1e+21"},
        {"\"5\"", std::nullopt, "text"},
        {"true", std::nullopt, "the boolean true"},
        {"null", std::nullopt, "null"},
        {"[1]", std::nullopt, "a list"},
        {"{}", std::nullopt, "an object"},
    };
    for (const auto& c : cases) {
        // The value is spliced in as raw JSON, which is why the text case carries its own quotes.
        auto value = arg_u32(args("{\"maxConnections\":" + std::string(c.value) + "}"),
                             "start_recording", "maxConnections");
        if (c.accepted) {
            ASSERT_TRUE(value) << c.value;
            EXPECT_EQ(*value, *c.accepted);
        } else {
            ASSERT_FALSE(value) << c.value;
            EXPECT_EQ(value.error(),
                      texts::invalid_argument("start_recording", "maxConnections",
                                              "expected a whole number from 0 to 4294967295, "
                                              "found " +
                                                  std::string(c.found)));
        }
    }
}

TEST(CommandArgs, OptionalU32IsNoneWhenAbsentOrNull) {
    auto absent = arg_optional_u32(args("{}"), "start_recording", "durationMinutes");
    // There are two layers: the result says whether the argument was acceptable, the optional
    // inside whether a value was given. Absent and null are both accepted and hold nothing.
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto null =
        arg_optional_u32(args("{\"durationMinutes\":null}"), "start_recording", "durationMinutes");
    ASSERT_TRUE(null);
    EXPECT_FALSE(*null);
    auto thirty =
        arg_optional_u32(args("{\"durationMinutes\":30}"), "start_recording", "durationMinutes");
    ASSERT_TRUE(thirty);
    EXPECT_EQ(*thirty, 30u);
    auto negative =
        arg_optional_u32(args("{\"durationMinutes\":-30}"), "start_recording", "durationMinutes");
    // A value that is present but out of range is an error and is not treated as absent.
    ASSERT_FALSE(negative);
    EXPECT_NE(negative.error().find("`durationMinutes`"), std::string::npos);
}

TEST(CommandArgs, BoolTakesOnlyTrueAndFalse) {
    EXPECT_EQ(*arg_bool(args("{\"remux\":true}"), "start_recording", "remux"), true);
    EXPECT_EQ(*arg_bool(args("{\"remux\":false}"), "start_recording", "remux"), false);
    // Nothing is converted by truthiness: 1, 0, the text "true", null and empty text are all
    // refused.
    for (std::string_view v : {"1", "0", "\"true\"", "null", "\"\""}) {
        auto value =
            arg_bool(args("{\"remux\":" + std::string(v) + "}"), "start_recording", "remux");
        EXPECT_FALSE(value) << v;
    }
}

TEST(CommandArgs, MissingKeysNameTheCommandAndTheKey) {
    // The object has "Origin" but the command asks for "origin", so this also shows that keys are
    // matched by case.
    auto text = arg_text(args("{\"Origin\":\"https://a.example\"}"), "desktop_service", "origin");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), texts::missing_argument("desktop_service", "origin"));
    // Spells the sentence out, since the check above would still pass if the wording in texts
    // changed.
    EXPECT_EQ(text.error(), "Command `desktop_service` is missing its argument `origin`.");
    EXPECT_FALSE(arg_u32(args("{}"), "start_recording", "activeConnections"));
    EXPECT_FALSE(arg_bool(args("{}"), "start_recording", "remux"));
    // An argument value that is not an object has no keys at all.
    EXPECT_FALSE(arg_text(args("[\"name\"]"), "recording_path", "name"));
}

TEST(CommandArgs, TextRefusalsNeverQuoteWhatThePageSent) {
    auto value = arg_text(args("{\"url\":12}"), "start_recording", "url");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(),
              "Invalid argument `url` for command `start_recording`: expected text, found the "
              "number 12.");
    // A stream address in the wrong place is named only as "text".
    auto secret = arg_u32(args("{\"maxConnections\":\"https://u:p@panel.example/live/u/p/1.ts\"}"),
                          "start_recording", "maxConnections");
    ASSERT_FALSE(secret);
    // The host stands in for the whole address: if the refusal quoted the text, it would appear in
    // the sentence.
    EXPECT_EQ(secret.error().find("panel.example"), std::string::npos);
    EXPECT_EQ(*arg_text(args("{\"name\":\"News.ts\"}"), "recording_path", "name"), "News.ts");
}

}  // namespace
}  // namespace dp::commands
