#include "shell/invoke.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/texts.h"

namespace dp::shell {
namespace {

struct Answers {
    std::vector<std::pair<bool, std::string>> got;
    Responder responder() {
        return Responder([this](bool ok, std::string payload) { got.emplace_back(ok, payload); });
    }
};

TEST(Responder, AnswersOnceWithCompactJsonOrText) {
    Answers answers;
    {
        Responder r = answers.responder();
        r.resolve(base::Json{{"folder", nullptr}, {"active", false}, {"message", ""}});
        r.reject("too late");
        r.resolve(1);
    }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_TRUE(answers.got[0].first);
    EXPECT_EQ(answers.got[0].second, R"({"folder":null,"active":false,"message":""})");
}

TEST(Responder, RejectsACallDroppedWithoutAnswer) {
    Answers answers;
    { Responder r = answers.responder(); }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_FALSE(answers.got[0].first);
    EXPECT_EQ(answers.got[0].second, texts::kNoAnswer);
}

TEST(Responder, MovingKeepsOneAnswer) {
    Answers answers;
    {
        Responder first = answers.responder();
        Responder second = std::move(first);
        Invoke call;
        call.responder = std::move(second);
        call.responder.reject("Invalid recording name.");
    }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].second, "Invalid recording name.");
}

TEST(Responder, RacingAnswersFromThreadsDeliverOnce) {
    std::atomic<int> delivered{0};
    Responder r([&](bool, std::string) { ++delivered; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&r, i] { r.resolve(i); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 1);
}

TEST(CallMessage, TakesACommandNameAndAnArgumentsObjectOnly) {
    struct Case {
        std::string_view json;
        std::optional<std::pair<std::string, std::string>> call;  // name, compact arguments
    };
    using Call = std::pair<std::string, std::string>;
    const Case cases[] = {
        {R"({"cmd":"recording_path","args":{"name":"a.ts"}})",
         Call{"recording_path", R"({"name":"a.ts"})"}},
        {R"({"cmd":"recording_status"})", Call{"recording_status", "{}"}},
        {R"({"cmd":"window:title","args":{},"extra":1})", Call{"window:title", "{}"}},
        {R"({"cmd":"delete_recording","args":["a.ts"]})", std::nullopt},
        {R"({"cmd":"delete_recording","args":"a.ts"})", std::nullopt},
        {R"({"cmd":"delete_recording","args":null})", std::nullopt},
        {R"({"cmd":7,"args":{}})", std::nullopt},
        {R"({"args":{}})", std::nullopt},
        {R"(["recording_status"])", std::nullopt},
        {R"("recording_status")", std::nullopt},
        {"{\"cmd\":", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto message = read_call_message(c.json);
        ASSERT_EQ(message.has_value(), c.call.has_value()) << c.json;
        if (!message) continue;
        EXPECT_EQ(message->command, c.call->first) << c.json;
        EXPECT_EQ(base::to_compact(message->args), c.call->second) << c.json;
    }
}

}  // namespace
}  // namespace dp::shell
