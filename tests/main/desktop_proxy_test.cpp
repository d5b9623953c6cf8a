#include "main/desktop_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/http_client.h"
#include "recorder/recorder_fixture.h"
#include "recorder/start_recording.h"
#include "service/service.h"
#include "support/fake_world.h"

namespace dp::app {
namespace {

using namespace std::chrono_literals;
using dp::test::FakeWorld;

TEST(DesktopProxy, IsAskedAboutTheOriginOnly) {
    struct Case {
        std::string_view url;
        std::optional<std::string> asked;
    };
    const Case cases[] = {
        {"https://panel.example:8443/live/demo/demo-pass/7.ts", "https://panel.example:8443"},
        {"https://demo:demo-pass@panel.example/live/7.m3u8?token=t#f", "https://panel.example"},
        {"https://PANEL.example:443/x", "https://panel.example"},
        {"http://127.0.0.2:8080/a", "http://127.0.0.2:8080"},
        {"https://[::1]:9000/a", "https://[::1]:9000"},
        {"data:text/plain,x", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_lookup_address(c.url), c.asked) << c.url;
}

TEST(DesktopProxy, TakesTheFirstAnswerLibcurlCanUse) {
    using Answers = std::vector<std::string>;
    struct Case {
        Answers answers;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        // Direct: the proxy environment variables decide.
        {{"direct://"}, std::nullopt},
        {{"direct://", "http://proxy.example:3128"}, std::nullopt},
        {{"http://proxy.example:3128"}, "http://proxy.example:3128"},
        {{"https://proxy.example:3129", "direct://"}, "https://proxy.example:3129"},
        {{"http://me:p%40ss@proxy.example:3128"}, "http://me:p%40ss@proxy.example:3128"},
        // GIO lists each SOCKS version; its SOCKS5 resolves names at the proxy.
        {{"socks5://proxy.example:1080", "socks4a://proxy.example:1080"},
         "socks5h://proxy.example:1080"},
        {{"socks4a://proxy.example:1080"}, "socks4a://proxy.example:1080"},
        {{"socks4://proxy.example:1080"}, "socks4://proxy.example:1080"},
        {{"HTTP://proxy.example:3128"}, "http://proxy.example:3128"},
        {{"ftp://proxy.example:21", "no scheme", "http://proxy.example:3128"},
         "http://proxy.example:3128"},
        {{"ftp://proxy.example:21"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(curl_proxy(c.answers), c.proxy) << testing::PrintToString(c.answers);
    }
}

// While alive, whatever the process writes to standard error goes to a file.
class StderrCapture {
public:
    StderrCapture() : path_(std::filesystem::temp_directory_path() / temp_name()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        FILE* file = std::fopen(path_.c_str(), "w");
        if (!file) throw std::runtime_error("cannot make " + path_.string());
        ::dup2(::fileno(file), 2);
        std::fclose(file);
    }
    ~StderrCapture() {
        restore();
        std::filesystem::remove(path_);
    }
    std::string text() {
        restore();
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static std::string temp_name() { return "dp-stderr-" + std::to_string(::getpid()); }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

// Recordings from the fake world's two hosts, with the desktop's proxy settings installed as at
// start-up. Each test runs in its own process, so its environment and GIO's default resolver
// are its own.
class DesktopProxyRecording : public recorder::test::RecorderFixture {
protected:
    void SetUp() override {
        RecorderFixture::SetUp();
        choose_folder(folder_);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("G_MESSAGES_DEBUG", "all", 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    void TearDown() override {
        base::set_proxy_resolver(nullptr);
        recorder::stop_and_wait(recorder_);
        RecorderFixture::TearDown();
    }

    std::string proxy_url() const {
        return "http://" + world_.host(0).address + ":" + std::to_string(world_.host(0).proxy);
    }
    std::string authority(std::size_t host) const {
        return world_.host(host).address + ":" + std::to_string(world_.host(host).https);
    }

    // Records the whole of a stream of `host` whose address holds the account's password;
    // answers the final message and everything written to standard error meanwhile.
    std::pair<std::string, std::string> record_from(std::size_t host) {
        const std::string path = "/live/demo/" + std::string(kPassword) + "/7.ts";
        world_.script(path, base::Json::array({{{"status", 200}, {"body", {{"pattern", 18800}}}}}));
        StderrCapture errors;
        {
            auto state = service_.lock_state();
            (*state)->connected_panel_origin = world_.origin(host);
        }
        recorder::StartRequest request;
        request.url = world_.url(path, host);
        request.channel = "News";
        request.program = "Evening";
        request.format = "ts";
        request.maxConnections = 1;
        recorder::StartOptions options;
        options.free_space = [](const std::string&) { return Result<std::uint64_t>(1ull << 40); };
        options.limits = {5s, 5s};
        auto started = recorder::start_recording_checked(service_, recorder_, request, options);
        if (!started) return {started.error(), errors.text()};
        std::optional<recorder::DoneReceiver> done;
        if (auto state = recorder::lock_recorder_state(recorder_); state->active) {
            done = state->active->done;
        }
        if (done) {
            bool timed_out = false;
            done->wait_until([](bool v) { return v; }, std::chrono::steady_clock::now() + 30s,
                             &timed_out);
            EXPECT_FALSE(timed_out);
        }
        return {recorder::lock_recorder_state(recorder_)->message, errors.text()};
    }

    // The tunnels the proxy opened to `host`.
    std::size_t tunnels_to(std::size_t host) { return world_.requests(authority(host)).size(); }
    // Whether each stream request that `host` saw came through a tunnel.
    std::vector<bool> streams_proxied(std::size_t host) {
        std::vector<bool> proxied;
        for (const auto& r : world_.requests("/live/demo/")) {
            if (r.at("host") == host) proxied.push_back(r.at("proxied").get<bool>());
        }
        return proxied;
    }

    // Nothing the proxy logged holds the stream's path.
    void expect_password_unseen(const std::string& errors) {
        EXPECT_EQ(errors.find(kPassword), std::string::npos) << errors;
        for (const auto& r : world_.requests()) {
            if (r.at("scheme") == "proxy") {
                EXPECT_EQ(r.dump().find(kPassword), std::string::npos) << r.dump();
            }
        }
    }

    static constexpr std::string_view kPassword = "pw-5f3a9c";
    FakeWorld world_;
    service::Service service_;
};

TEST_F(DesktopProxyRecording, FollowsTheDesktopSettingsAndGoesDirectToIgnoredHosts) {
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE)
                : nullptr;
    ASSERT_NE(schema, nullptr) << "the desktop's proxy schema (gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.system.proxy");
    GSettings* https = g_settings_get_child(settings, "https");
    g_settings_set_string(settings, "mode", "manual");
    const gchar* ignored[] = {world_.host(1).address.c_str(), nullptr};
    g_settings_set_strv(settings, "ignore-hosts", ignored);
    g_settings_set_string(https, "host", world_.host(0).address.c_str());
    g_settings_set_int(https, "port", world_.host(0).proxy);
    g_object_unref(https);
    g_object_unref(settings);
    install_desktop_proxy();

    auto [through_proxy, errors] = record_from(0);
    EXPECT_EQ(through_proxy, "Recording saved.");
    EXPECT_EQ(tunnels_to(0), 1u);
    EXPECT_EQ(streams_proxied(0), std::vector<bool>{true});
    expect_password_unseen(errors);

    auto [direct, more_errors] = record_from(1);
    EXPECT_EQ(direct, "Recording saved.");
    EXPECT_EQ(tunnels_to(1), 0u);
    EXPECT_EQ(streams_proxied(1), std::vector<bool>{false});
    expect_password_unseen(more_errors);
}

TEST_F(DesktopProxyRecording, FollowsTheEnvironmentVariables) {
    install_desktop_proxy();
    struct Case {
        std::vector<std::pair<const char*, std::string>> variables;
        std::vector<bool> proxied;  // the streams of host 0 and host 1
    };
    const std::string ignored = world_.host(1).address;
    const Case cases[] = {
        {{{"https_proxy", proxy_url()}, {"no_proxy", ignored}}, {true, false}},
        {{{"HTTPS_PROXY", proxy_url()}, {"NO_PROXY", ignored}}, {true, false}},
        {{{"ALL_PROXY", proxy_url()}}, {true, true}},
        {{{"https_proxy", proxy_url()}, {"no_proxy", "*"}}, {false, false}},
        {{}, {false, false}},
    };
    for (const auto& c : cases) {
        world_.call({{"op", "clear_log"}});
        for (const auto& [name, value] : c.variables) ::setenv(name, value.c_str(), 1);
        std::vector<bool> proxied;
        for (std::size_t host : {0, 1}) {
            auto [message, errors] = record_from(host);
            EXPECT_EQ(message, "Recording saved.");
            expect_password_unseen(errors);
            auto seen = streams_proxied(host);
            EXPECT_EQ(seen.size(), 1u);
            proxied.push_back(!seen.empty() && seen[0]);
        }
        std::string names;
        for (const auto& [name, value] : c.variables) {
            names += std::string(name) + " ";
            ::unsetenv(name);
        }
        EXPECT_EQ(proxied, c.proxied) << names;
    }
}

TEST_F(DesktopProxyRecording, WithoutAProxyModuleTheEnvironmentStillCounts) {
    // GIO finds no proxy module here, and its stand-in would answer "direct" for everything.
    const auto empty = std::filesystem::path(root_) / "gio-modules";
    std::filesystem::create_directories(empty);
    ::setenv("GIO_MODULE_DIR", empty.c_str(), 1);
    ::setenv("https_proxy", proxy_url().c_str(), 1);
    install_desktop_proxy();

    auto [through_proxy, errors] = record_from(0);
    EXPECT_EQ(through_proxy, "Recording saved.");
    EXPECT_EQ(streams_proxied(0), std::vector<bool>{true});
}

}  // namespace
}  // namespace dp::app
