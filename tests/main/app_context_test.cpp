/*
 * Checks what the program carries inside itself: the application context and the thread that
 * builds it, the compiled-in configuration, the icons, the embedded page and the permission set.
 * embedded_front_end_files supplies the page files, build_app_context turns them into a
 * shell::AppContext, and build_context_on_thread does this on a thread of its own and gives back
 * either the context or a text saying what failed. The page tests then serve files from that
 * context and compare the policy with hashes worked out here. Many expected values are literals,
 * so a change of the configuration has to be repeated here.
 */
#include "main/app_context.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "main/compiled_config.h"
#include "main/front_end.h"
#include "service/minisign.h"
#include "service/updater.h"
#include "shell/own_page.h"

namespace dp::app {
namespace {

// The body writes to stack and name on the new thread, and the test reads them after the call
// returns. That works because the call delivers the body's result and so has to wait for it.
TEST(ContextThread, BuildsTheContextOnANamedThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // Linux thread names take at most 16 bytes with the NUL, and pthread_getname_np wants room for
    // all of them.
    char name[16] = {};
    auto result =
        build_context_on_thread(embedded_front_end_files(), [&](shell::FrontEndFiles files) {
            // pthread_getattr_np fills in the attributes of the running thread, not the ones asked
            // for at creation, and they have to be destroyed after use.
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
            pthread_getname_np(pthread_self(), name, sizeof name);
            return build_app_context(files);
        });
    ASSERT_TRUE(std::holds_alternative<shell::AppContext>(result));
    // At least, not exactly, since the system may give a thread more stack than was asked for.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "app-context") << "named before its body runs";
    EXPECT_TRUE(std::get<shell::AppContext>(result).assets->get("/index.html"));
}

TEST(ContextThread, ReportsAThreadThatCannotStart) {
    bool body_ran = false;
    // The third argument stands in for pthread_create. Like the real one it returns its error
    // number instead of setting errno, and EAGAIN must appear in the message as the C library's
    // text for it.
    auto result = build_context_on_thread(
        embedded_front_end_files(),
        [&](shell::FrontEndFiles files) {
            body_ran = true;
            return build_app_context(files);
        },
        [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              "unable to create thread with 8MiB stack: Resource temporarily unavailable\n");
    EXPECT_FALSE(body_ran);
}

TEST(ContextThread, ReportsAFaultInsideTheThreadThenTheFixedLine) {
    // An exception that left the thread's start function would end the whole process, so it has to
    // be caught on that thread and handed back as text. Its message comes first, the fixed line
    // second.
    auto result = build_context_on_thread(
        embedded_front_end_files(),
        [](shell::FrontEndFiles) -> shell::AppContext { throw std::runtime_error("out of luck"); });
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              "context thread failed: out of luck\nThe application context could not be built.\n");
}

TEST(AppContext, CarriesTheCompiledInConfiguration) {
    shell::AppContext context = build_app_context(embedded_front_end_files());
    const shell::Config& config = context.config;
    EXPECT_EQ(config.product_name, "Desktop Player");
    EXPECT_EQ(config.version, "0.1.1");
    // The updater's idea of the running version and the configured one are separate constants
    // here, so a new version has to change both.
    EXPECT_EQ(config.version, service::kRunningVersion);
    EXPECT_EQ(config.identifier, "io.zelto.desktop");
    EXPECT_EQ(config.front_end_dist, "../dist");
    ASSERT_EQ(config.windows.size(), 1u);
    const shell::WindowConfig& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Desktop Player");
    EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1152, 790));
    EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(640, 480));
    EXPECT_TRUE(main.resizable && main.closable && main.decorations && main.visible);
    EXPECT_FALSE(main.fullscreen || main.maximized || main.always_on_top);
    // This is the policy before any script hashes are added; the embedded page test checks the
    // form that is served.
    EXPECT_EQ(config.csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
              "'self' https: data:; connect-src 'self' https: dp-file:; media-src 'self' https: "
              "blob: dp-file:; worker-src 'self' blob:; object-src 'none'; frame-src 'none'; "
              "form-action 'none'; base-uri 'none'");
    EXPECT_EQ(std::vector<std::string_view>(config.capabilities.begin(), config.capabilities.end()),
              std::vector<std::string_view>{"desktop-local"});
    EXPECT_EQ(
        std::vector<std::string_view>(config.bundle_icons.begin(), config.bundle_icons.end()),
        (std::vector<std::string_view>{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_TRUE(config.asset_protocol_scope.empty());
    EXPECT_EQ(config.updater.pubkey.size(), 152u);
    EXPECT_TRUE(service::parse_minisign_public_key(config.updater.pubkey).has_value());
    EXPECT_TRUE(config.updater.require_signed_version);
    // The key decodes to the two-line public key file of the signature scheme.
    gsize size = 0;
    // g_base64_decode reads up to a NUL, so the key is first copied into a std::string that
    // provides one. The result is allocated by GLib and is freed once key_file has its copy.
    guchar* key = g_base64_decode(std::string(config.updater.pubkey).c_str(), &size);
    std::string key_file(reinterpret_cast<char*>(key), size);
    g_free(key);
    // rfind from position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(key_file.rfind("untrusted comment: ", 0), 0u);
    EXPECT_EQ(std::count(key_file.begin(), key_file.end(), '\n'), 2);

    EXPECT_EQ(context.package.name, "Desktop Player");
    EXPECT_EQ(context.package.package_name, "zelto-desktop");
    // The package holds the version as numbers, which have to agree with the text "0.1.1" above.
    EXPECT_EQ(context.package.version.major, 0u);
    EXPECT_EQ(context.package.version.minor, 1u);
    EXPECT_EQ(context.package.version.patch, 1u);
}

TEST(AppContext, DefaultWindowIconIsTheOpaquePlayTriangle) {
    // The context is a temporary and gone after this line, while the pixels are read below, so
    // they must not belong to it.
    shell::Icon icon = build_app_context(embedded_front_end_files()).default_window_icon;
    ASSERT_EQ(icon.width, 512);
    ASSERT_EQ(icon.height, 512);
    auto pixel = [&](int x, int y) {
        // Rows follow one another from the top without padding, four bytes to a pixel. For x 250
        // and y 256 the offset is (256 * 512 + 250) * 4 = 525288.
        const unsigned char* p = icon.rgba + (static_cast<std::size_t>(y) * 512 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    using Px = std::array<int, 4>;
    EXPECT_EQ(pixel(0, 0), (Px{0x07, 0x10, 0x1D, 255}));
    EXPECT_EQ(pixel(511, 511), (Px{0x07, 0x10, 0x1D, 255}));
    EXPECT_EQ(pixel(250, 256), (Px{0xEC, 0xF2, 0xF8, 255}));
    EXPECT_EQ(pixel(176, 120), (Px{0xEC, 0xF2, 0xF8, 255})) << "inside, by the upper left corner";
    EXPECT_EQ(pixel(172, 256), (Px{0x07, 0x10, 0x1D, 255})) << "left of the vertical edge";
    EXPECT_EQ(pixel(412, 256), (Px{0x07, 0x10, 0x1D, 255})) << "right of the apex";
    // The slanted edges are anti-aliased: some pixels lie strictly between the two colours.
    int blended = 0;
    // Looks at the red channel, which is 0x07 in the background and 0xEC in the triangle. Hard
    // edges would give no value in between and leave the count at 0.
    for (int i = 0; i < 512 * 512; ++i) {
        EXPECT_EQ(icon.rgba[i * 4 + 3], 255);
        int r = icon.rgba[i * 4];
        blended += r > 0x07 && r < 0xEC;
    }
    EXPECT_GT(blended, 200);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

TEST(Icons, CommittedIconsMatchTheGenerator) {
    for (std::string name : {"icon.png", "icon.icns", "icon.ico"}) {
        std::string committed = read_file(std::string(DP_SOURCE_DIR) + "/icons/" + name);
        std::string generated = read_file(std::string(DP_BINARY_DIR) + "/generated/icons/" + name);
        // read_file gives an empty string for a file it cannot open, so without this check two
        // missing files would compare as equal.
        ASSERT_FALSE(generated.empty()) << name;
        // Compares inside EXPECT_TRUE so that a difference prints one sentence and not the binary
        // contents of both icons.
        EXPECT_TRUE(committed == generated) << name << " differs from tools/make_icons output";
    }
}

std::string sha256_base64(const std::string& data) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(data.data()),
                      static_cast<gssize>(data.size()));
    guint8 digest[32];
    // Passed in as the room in digest and set by the call to the number of bytes written, 32 for
    // SHA-256.
    gsize size = sizeof digest;
    g_checksum_get_digest(checksum, digest, &size);
    g_checksum_free(checksum);
    gchar* text = g_base64_encode(digest, size);
    std::string out(text);
    g_free(text);
    return out;
}

TEST(EmbeddedPage, ServesTheIndexWithThePolicyAndTheHashesOfItsScripts) {
    shell::AppContext context = build_app_context(embedded_front_end_files());
    const shell::AssetSource& assets = *context.assets;

    // The scripts in the order hls library, own module, mpegts library.
    std::vector<std::string_view> scripts;
    for (auto path : assets.entries()) {
        // The length is tested first because substr with a wrapped-around start would throw on a
        // shorter path.
        if (path.size() > 3 && path.substr(path.size() - 3) == ".js") scripts.push_back(path);
    }
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0].substr(0, 12), "/assets/hls-");
    EXPECT_EQ(scripts[1].substr(0, 14), "/assets/index-");
    EXPECT_EQ(scripts[2].substr(0, 15), "/assets/mpegts-");

    // Grows by one hash per script, in the order of the entries. hashes has to follow the same
    // order, as the two are compared index by index.
    std::string expected_script_src = "script-src 'self'";
    auto hashes = assets.hash_sources("/index.html");
    ASSERT_EQ(hashes.size(), 3u);
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        auto served = shell::serve_own_page(assets, context.config.csp, scripts[i]);
        ASSERT_EQ(served.status, 200);
        EXPECT_EQ(served.content_type, "text/javascript");
        EXPECT_FALSE(served.csp) << scripts[i];
        // Hashes the body as served: a browser compares the policy with the bytes it receives, so
        // a script altered on the way out would be blocked.
        std::string source = "'sha256-" + sha256_base64(served.body) + "'";
        EXPECT_EQ(hashes[i].text, source) << scripts[i];
        // 32 bytes make 44 base64 characters; with the 8 of 'sha256- and the closing quote that is
        // 53.
        EXPECT_EQ(hashes[i].text.size(), 53u);
        expected_script_src += " " + source;
    }

    // An empty path and an unknown one are answered with the index page and status 200, not with
    // an error.
    for (std::string_view request : {"/", "", "/index.html", "/no/such/page"}) {
        auto page = shell::serve_own_page(assets, context.config.csp, request);
        ASSERT_EQ(page.status, 200) << request;
        EXPECT_EQ(page.path, "/index.html");
        EXPECT_EQ(page.content_type, "text/html");
        ASSERT_TRUE(page.csp);
        // The separators on both sides are part of the search, so the directive must hold these
        // sources and no others.
        EXPECT_NE(page.csp->find("; " + expected_script_src + "; "), std::string::npos)
            << *page.csp;
        EXPECT_EQ(*page.csp, shell::page_csp(context.config.csp, hashes));
    }
    for (auto path : assets.entries()) {
        if (path.substr(path.size() - 4) == ".css") {
            auto style = shell::serve_own_page(assets, context.config.csp, path);
            EXPECT_EQ(style.content_type, "text/css");
            EXPECT_FALSE(style.csp);
        }
    }
}

TEST(PermissionSet, GrantsTheShellDefaultsToTheMainWindowsOwnPagesOnly) {
    shell::PermissionSet set = compiled_permissions();
    using shell::PageKind;
    // Of every operation the shell's manifests name, main's own pages get exactly 97.
    std::ifstream manifests_file(DP_SOURCE_DIR "/src/shell/permission_manifests.json");
    auto manifests = base::Json::parse(manifests_file);
    std::size_t granted = 0;
    for (const auto& [manifest, entry] : manifests.items()) {
        // Keys leave out the "core:" prefix: a manifest core:window with the command title would
        // give window:title. Other manifests keep their full name.
        std::string group = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
        for (const auto& command : entry.at("commands")) {
            std::string key = group + ":" + command.get<std::string>();
            if (set.allows(key, "main", "main", PageKind::Local)) ++granted;
        }
    }
    // An exact count, so a permission that is added or lost anywhere in the manifests shows up
    // even if no list below names it.
    EXPECT_EQ(granted, 97u);
    // Each key is granted once and then refused with one thing changed: a remote page, another
    // window, or the label in another letter case.
    for (std::string_view key : {"window:inner_size", "window:title", "app:name", "app:version",
                                 "event:listen", "menu:new", "path:join", "tray:new", "image:size",
                                 "resources:close", "webview:webview_size"}) {
        EXPECT_TRUE(set.allows(key, "main", "main", PageKind::Local)) << key;
        EXPECT_FALSE(set.allows(key, "main", "main", PageKind::Remote)) << key;
        EXPECT_FALSE(set.allows(key, "native-viewer", "native-viewer", PageKind::Local)) << key;
        EXPECT_FALSE(set.allows(key, "Main", "Main", PageKind::Local)) << key;
    }
    // Operations that change a window, open files or links, end the program or update it stay
    // refused even to main's own pages. The last key is a command name without a group, which this
    // set does not grant either.
    for (std::string_view key :
         {"window:set_size", "window:set_title", "window:set_position", "window:close",
          "dialog:open", "dialog:save", "opener:open_url", "opener:open_path",
          "opener:reveal_item_in_dir", "process:exit", "process:restart", "updater:check",
          "updater:download_and_install", "recording_status"}) {
        EXPECT_FALSE(set.allows(key, "main", "main", PageKind::Local)) << key;
    }
}

}  // namespace
}  // namespace dp::app
