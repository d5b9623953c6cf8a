/*
 * Exercises the parsing of public keys and signatures, the verification of a message against them,
 * and the check that a trusted comment names a version. Keys and signatures come from the real
 * minisign program in one test, from TestKey in another, and from hand-built text where only the
 * parsers are under test. Key and signature files are passed around whole, as base64 of their full
 * text.
 */
#include "service/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "recorder/temp_folder.h"
#include "service/test_signing.h"

namespace dp::service {
namespace {

using test::TestKey;
using test::to_base64;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// False can mean a malformed key, a malformed signature or a failed verification. The refusals
// below are therefore paired with an accepted call on the same signature, which rules out a
// parsing failure.
bool verifies(const std::string& public_key, const std::string& signature,
              std::string_view message) {
    auto key = parse_minisign_public_key(public_key);
    auto sig = parse_minisign_signature(signature);
    return key && sig && minisign_verify(*key, *sig, message);
}

// Keys and signatures made by the minisign program itself, in both of its signature forms.
TEST(Minisign, VerifiesWhatTheMinisignProgramSigns) {
    dp::test::TempFolder dir;
    const auto pub = dir.join("release.pub");
    const auto key = dir.join("release.key");
    // -W creates the key without a password, so neither this step nor the signing below stops to
    // prompt for one.
    ASSERT_EQ(test::run_program({"minisign", "-G", "-W", "-p", pub, "-s", key}), 0);
    const auto file = dir.join("desktop-player");
    { std::ofstream(file, std::ios::binary) << std::string(100000, '\x7f') << "ELF"; }
    const std::string message = read_file(file);
    const std::string public_key = to_base64(read_file(pub));

    // Both rounds sign the same file and so use the same .minisig path, which is why the signature
    // is read inside the loop, straight after signing.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        std::vector<std::string> sign = {"minisign", "-S", "-s", key,
                                         "-m",       file, "-t", "timestamp:1\tversion:0.2.0"};
        if (legacy) sign.push_back("-l");
        ASSERT_EQ(test::run_program(sign), 0);
        const std::string signature = to_base64(read_file(file + ".minisig"));

        auto parsed = parse_minisign_signature(signature);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tversion:0.2.0");
        EXPECT_TRUE(verifies(public_key, signature, message));
        EXPECT_FALSE(verifies(public_key, signature, message + "x"));
        // The message is untouched here; only the key is a different, freshly made one.
        EXPECT_FALSE(verifies(TestKey().public_key(), signature, message));
    }
}

TEST(Minisign, AChangedTrustedCommentOrSignatureFails) {
    TestKey key;
    const std::string message = "program bytes";
    const std::string good = key.sign(message, "version:0.2.0");
    ASSERT_TRUE(verifies(key.public_key(), good, message));
    ASSERT_TRUE(verifies(key.public_key(), key.sign(message, "version:0.2.0", false), message));

    // The same signature file with another trusted comment: the global signature no longer fits.
    auto parsed = parse_minisign_signature(good);
    ASSERT_TRUE(parsed.has_value());
    // Only the parsed copy is edited, so the signature over the message itself still fits and the
    // refusal must come from the comment.
    parsed->trusted_comment = "version:9.9.9";
    EXPECT_FALSE(minisign_verify(*parse_minisign_public_key(key.public_key()), *parsed, message));

    // Parsed afresh, because the comment changed above would make verification fail by itself and
    // hide the effect of the flipped bit.
    parsed = parse_minisign_signature(good);
    parsed->signature[10] ^= 1;
    EXPECT_FALSE(minisign_verify(*parse_minisign_public_key(key.public_key()), *parsed, message));
}

TEST(Minisign, RefusesMalformedFiles) {
    TestKey key;
    // The accepted layout is a comment line and a base64 line holding 42 bytes, "Ed" plus 40 more.
    // Filler bytes are enough, since parsing does not need a usable key.
    const std::string pub =
        "untrusted comment: k\n" + to_base64("Ed" + std::string(40, 'k')) + "\n";
    ASSERT_TRUE(parse_minisign_public_key(to_base64(pub)).has_value());
    const char* bad_keys[] = {
        "", "not base64!",
        "dW50cnVzdGVk",  // "untrusted"
    };
    for (const char* text : bad_keys) EXPECT_FALSE(parse_minisign_public_key(text)) << text;
    // Each entry breaks one thing in the good file above: the comment prefix, the two leading
    // letters, the length (41 bytes instead of 42), the missing key line, or a surplus line.
    const std::string bad_key_files[] = {
        "comment\n" + to_base64("Ed" + std::string(40, 'k')) + "\n",
        "untrusted comment: k\n" + to_base64("Ex" + std::string(40, 'k')) + "\n",
        "untrusted comment: k\n" + to_base64("Ed" + std::string(39, 'k')) + "\n",
        "untrusted comment: k\n",
        pub + "extra line\n",
    };
    for (const auto& file : bad_key_files) {
        EXPECT_FALSE(parse_minisign_public_key(to_base64(file))) << file;
    }
    // The outer base64 is read strictly: even one trailing blank after otherwise good text is
    // refused.
    EXPECT_FALSE(parse_minisign_public_key(to_base64(pub) + " "));

    const std::string sig = to_base64("ED" + std::string(72, 's'));
    const std::string global = to_base64(std::string(64, 'g'));
    // Builds the four-line signature file. The well-formed one is checked first, so that each bad
    // one below can fail only for the part it changes.
    auto file = [&](std::string first, std::string raw, std::string third, std::string fourth) {
        return to_base64(first + "\n" + raw + "\n" + third + "\n" + fourth + "\n");
    };
    EXPECT_TRUE(
        parse_minisign_signature(file("untrusted comment: s", sig, "trusted comment: t", global)));
    const std::string bad_signatures[] = {
        file("untrusted: s", sig, "trusted comment: t", global),
        file("untrusted comment: s", sig, "comment: t", global),
        file("untrusted comment: s", to_base64("Ex" + std::string(72, 's')), "trusted comment: t",
             global),
        file("untrusted comment: s", to_base64("ED" + std::string(71, 's')), "trusted comment: t",
             global),
        file("untrusted comment: s", sig, "trusted comment: t", to_base64(std::string(63, 'g'))),
        to_base64("untrusted comment: s\n" + sig + "\ntrusted comment: t\n"),
    };
    for (const auto& text : bad_signatures) EXPECT_FALSE(parse_minisign_signature(text));
}

TEST(Minisign, TheTrustedCommentMustNameTheVersionAsAWholeWord) {
    struct Case {
        const char* comment;
        bool names;
    };
    // Blanks, tabs and the ends of the comment delimit a word. "version:0.2.0-beta" merely starts
    // with the wanted word and "myversion:0.2.0" merely ends with it, so a plain substring search
    // would wrongly accept both.
    const Case cases[] = {
        {"version:0.2.0", true},
        {"timestamp:1700000000\tfile:desktop-player\tversion:0.2.0", true},
        {"desktop player version:0.2.0 signed", true},
        {"version:0.2.0-beta", false},
        {"version:0.2", false},
        {"myversion:0.2.0", false},
        {"version: 0.2.0", false},
        {"0.2.0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trusted_comment_names_version(c.comment, "0.2.0"), c.names) << c.comment;
    }
}

}  // namespace
}  // namespace dp::service
