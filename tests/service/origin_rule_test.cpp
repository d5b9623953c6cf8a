#include "service/origin_rule.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "service/maker_settings.h"
#include "service/service_texts.h"

namespace dp::service {
namespace {

TEST(OriginRule, AcceptsBareHttpsOriginsAndNamesWhatIsWrongOtherwise) {
    struct Case {
        const char* text;
        const char* answer;  // the href when accepted, else the sentence
    };
    const Case cases[] = {
        {"https://tv.example.com", "https://tv.example.com/"},
        {"https://tv.example.com/", "https://tv.example.com/"},
        {"HTTPS://TV.Example.COM", "https://tv.example.com/"},
        {"https://tv.example.com:8443", "https://tv.example.com:8443/"},
        {"https://tv.example.com:443/", "https://tv.example.com/"},
        {"https://bücher.example", "https://xn--bcher-kva.example/"},
        {"https://[::1]:9000", "https://[::1]:9000/"},
        {"https://127.0.0.2", "https://127.0.0.2/"},
        {"https://user@tv.example.com", kOriginNotBare},
        {"https://user:secret@tv.example.com", kOriginNotBare},
        {"https://:secret@tv.example.com", kOriginNotBare},
        {"https://tv.example.com/live", kOriginNotBare},
        {"https://tv.example.com/?", kOriginNotBare},
        {"https://tv.example.com?a=1", kOriginNotBare},
        {"https://tv.example.com#", kOriginNotBare},
        {"https://tv.example.com/#top", kOriginNotBare},
        {"http://tv.example.com", kOriginNotBare},
        {"wss://tv.example.com", kOriginNotBare},
        {"file:///tmp", kOriginNotBare},
        {"mailto:tv@example.com", kOriginNotBare},
        {"tv.example.com", kOriginUnparsable},
        {"", kOriginUnparsable},
        {"https://", kOriginUnparsable},
        {"https://tv example.com", kOriginUnparsable},
        {"https://tv.example.com:99999", kOriginUnparsable},
    };
    for (const auto& c : cases) {
        auto url = validate_service_origin(c.text);
        EXPECT_EQ(url.ok() ? url->href() : url.error(), c.answer) << c.text;
    }
}

TEST(MakerSettings, CompiledInValuesPassTheOriginRuleInTheirCanonicalForm) {
    auto settings = default_maker_settings();
    for (const auto& origin : {settings.app_origin, settings.web_origin}) {
        auto url = validate_service_origin(origin);
        ASSERT_TRUE(url.ok()) << origin;
        EXPECT_EQ(url->origin()->serialize(), origin);
    }
    EXPECT_NE(settings.app_origin, settings.web_origin);
    EXPECT_EQ(settings.native_service_id.size(), 13u);
}

TEST(MakerSettings, TheEnvironmentReplacesOnlyWhatItSets) {
    std::map<std::string, std::string> env = {
        {kMakerAppOriginVariable, "https://127.0.0.2:4443"},
        {kMakerWebOriginVariable, "HTTPS://127.0.0.3:443/"},
        {kNativeServiceIdVariable, ""},
    };
    auto settings = maker_settings_from([&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_EQ(settings.app_origin, "https://127.0.0.2:4443");
    // Kept as the origin's serialization, which a navigation's origin is compared with.
    EXPECT_EQ(settings.web_origin, "https://127.0.0.3");
    EXPECT_EQ(settings.native_service_id, kNativeServiceId);
}

}  // namespace
}  // namespace dp::service
