// The real program behind a proxy that only the desktop's settings name: the recording goes
// through it as the page does, and the stream's password reaches no log.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>

#include "app_flow.h"

namespace dp::test {
namespace {

class ProxyFlow : public AppFlow {
protected:
    // A GNOME session whose proxy settings send https through the world's proxy, loopback
    // hosts included. GLib itself writes them to the settings file the program reads (this
    // process runs this test alone, so its environment is its own).
    std::vector<std::string> program_env() override {
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        GSettings* settings = g_settings_new("org.gnome.system.proxy");
        GSettings* https = g_settings_get_child(settings, "https");
        const gchar* none[] = {nullptr};
        g_settings_set_string(settings, "mode", "manual");
        g_settings_set_strv(settings, "ignore-hosts", none);
        g_settings_set_string(https, "host", world_->host(kMaker).address.c_str());
        g_settings_set_int(https, "port", world_->host(kMaker).proxy);
        g_settings_sync();
        g_object_unref(https);
        g_object_unref(settings);
        EXPECT_TRUE(std::filesystem::exists(dir_ + "/config/glib-2.0/settings/keyfile"));
        return {"XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=keyfile"};
    }

    // The panel's stream requests sent by the recording engine, which sends no User-Agent.
    std::vector<Json> recording_requests() {
        std::vector<Json> found;
        for (const auto& r : world_->requests("/live/")) {
            bool has_agent = false;
            for (const auto& header : r.at("headers")) {
                std::string name = header.at(0);
                for (auto& c : name) c = static_cast<char>(std::tolower(c));
                has_agent = has_agent || name == "user-agent";
            }
            if (r.at("host") == kPanelHost && !has_agent) found.push_back(r);
        }
        return found;
    }
};

TEST_F(ProxyFlow, ARecordingGoesThroughTheProxyOfTheDesktopSettings) {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    ASSERT_TRUE(page_.click("#record")) << page_.last_error();
    ASSERT_TRUE(wait_until([&] { return page_.enabled("#stop"); }))
        << "status: " << page_.text("#status");
    auto [path, size] = wait_for_file(188);
    ASSERT_FALSE(path.empty()) << page_.text("#rec-status");
    ASSERT_TRUE(page_.click("#stop")) << page_.last_error();
    ASSERT_TRUE(wait_until([&] { return !page_.enabled("#stop") && page_.enabled("#record"); }));
    EXPECT_EQ(page_.text("#rec-status"), "Recording stopped and saved.");

    auto requests = recording_requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_TRUE(r.at("proxied").get<bool>()) << r.dump();
    // The proxy saw tunnels to the panel and never a stream address.
    EXPECT_FALSE(world_->requests(world_->host(kPanelHost).address + ":").empty());
    for (const auto& r : world_->requests()) {
        if (r.at("scheme") == "proxy") {
            EXPECT_EQ(r.dump().find(kPanelPassword), std::string::npos) << r.dump();
        }
    }
    EXPECT_EQ(read_text(driver_.log()).find(kPanelPassword), std::string::npos);
}

}  // namespace
}  // namespace dp::test
