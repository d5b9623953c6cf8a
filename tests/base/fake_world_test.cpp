// The fake world's control channel: a command reaches the world whole whatever its strings hold,
// and a command the world cannot read fails at once with the world's own word.
#include "support/fake_world.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace dp::test {
namespace {

using base::Json;

TEST(FakeWorldTest, StringsWithLineBreakingCharactersArriveWholeAndComeBackUnchanged) {
    FakeWorld world({"127.0.0.2"});
    // JSON text carries these raw inside its strings ("\r" is escaped), and some line readers
    // end a line at them.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"line separator", "a\u2028b"},
        {"paragraph separator", "a\u2029b"},
        {"next line", "a\u0085b"},
        {"carriage return", "a\rb"},
        {"carriage return before line feed", "a\r\nb"},
        {"all at the ends", "\u2028\u2029\u0085\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = "user " + c.text;
        ASSERT_NO_THROW(
            world.call({{"op", "panel_account"}, {"username", user}, {"password", c.text}}));
        Json info;
        ASSERT_NO_THROW(info = world.call({{"op", "panel_info"}}));
        Json password;
        for (const Json& account : info["accounts"]) {
            if (account["username"] == user) password = account["password"];
        }
        EXPECT_EQ(password, c.text);
    }
}

TEST(FakeWorldTest, ACommandTheWorldCannotReadFailsAtOnceWithTheWorldsError) {
    FakeWorld world({"127.0.0.2"});
    // The next command's line arrives as the value of a key the world cannot close.
    world.send_text("{\"op\":");
    std::string error;
    try {
        world.call({{"op", "panel_info"}});
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error.rfind("fake world: panel_info: cannot read the command as JSON: ", 0), 0u)
        << error;
    // The channel reads the following commands as before.
    EXPECT_NO_THROW(world.call({{"op", "panel_info"}}));
}

}  // namespace
}  // namespace dp::test
