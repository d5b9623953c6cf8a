// Window "native-viewer" in the real program against the fake world: at first start the page
// opens the maker's web player, whose page is confined to the maker's web origin: it reaches no
// command, no recording file and none of the program's own pages, its links away and its new
// windows come to nothing, and asking for the player again only brings its window forward.
// The maker's page itself is the probe: it tries each thing and reports to its own origin.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "display_session.h"
#include "page_driver.h"
#include "recorder/catalog.h"

// Last: Xlib's macros (Status, None, True...) would clash with the names above.
#include <X11/Xlib.h>

namespace dp::test {
namespace {

using base::Json;

// The maker's page: tries the bridge, a granted recording on the local file scheme, the
// program's own page scheme, a link to another origin and a new window, then reports what came
// of it; it also reports every time its window gains or loses the focus.
constexpr const char* kProbePage = R"(<!doctype html><title>Zelto</title>
<a id="away" href="{https:1}/away">Away</a>
<a id="popup" href="{https:1}/popup-link" target="_blank">Popup</a>
<script>
const report = (name, value) =>
  fetch('/report/' + name + '?' + encodeURIComponent(JSON.stringify(value)));
addEventListener('focus', () => report('focus', {}));
addEventListener('blur', () => report('blur', {}));
const settle = (promise) => promise.then((r) => 'loaded ' + r.status, () => 'refused');
// The recording's address, once the test has had the main page granted it.
const recordingAddress = async () => {
  for (;;) {
    const answer = await fetch('/probe/recording');
    if (answer.status === 200) return answer.text();
    await new Promise((go) => setTimeout(go, 100));
  }
};
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.dp;
  const call = bridge
    ? await bridge.postMessage({cmd: 'stop_recording', args: {}}).then(() => 'answered', () => 'refused')
    : 'no bridge';
  const file = await settle(fetch(await recordingAddress()));
  const ownPage = await settle(fetch('dp://localhost/index.html'));
  document.getElementById('away').click();
  document.getElementById('popup').click();
  const opened = window.open('{https:1}/popup-script', '_blank');
  report('probe', {focused: document.hasFocus(), bridge: typeof bridge, call, file, ownPage, opened: opened !== null,
                   page: location.pathname});
})();
</script>)";

// Gives the input focus of the X display `display_name` to the mapped top-level window titled
// `title`, as a click on it would under a window manager; answers whether there was one.
bool focus_window_titled(const std::string& display_name, const std::string& title) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes;
            if (XFetchName(display, children[i], &name) && name && title == name &&
                XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable) {
                XRaiseWindow(display, children[i]);
                XSetInputFocus(display, children[i], RevertToParent, CurrentTime);
                found = true;
            }
            if (name) XFree(name);
        }
        if (children) XFree(children);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return found;
}

class NativeViewer : public DisplaySession {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dp-viewer-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        world_ = std::make_unique<FakeWorld>(flow_hosts());
        std::vector<std::string> env = prepare_flow_world(*world_, 5);
        world_->call(
            Json{{"op", "maker_manifest"},
                 {"manifest",
                  {{"tenant", "zelto-desktop"}, {"sign_in_url", world_->origin(kMaker) + "/"}}}});
        world_->script(
            "/", Json::array({Json{{"status", 200},
                                   {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                                   {"body", kProbePage}}}));

        // A registered recording, granted to the main page below.
        std::string folder = dir_ + "/rec";
        std::filesystem::create_directories(folder);
        folder = std::filesystem::canonical(folder).string();
        recording_ = folder + "/Clip.ts";
        std::ofstream(recording_, std::ios::binary) << std::string(188 * 10, 'G');
        recorder::Catalog catalog;
        catalog.folder = folder;
        auto metadata = recorder::path_metadata(recording_);
        ASSERT_TRUE(metadata);
        catalog.files.emplace(recording_, recorder::file_identity_of(*metadata));
        ASSERT_TRUE(
            recorder::save_catalog(dir_ + "/data/io.zelto.desktop/recordings.json", catalog));

        auto started = driver_.start(dir_, env);
        if (!started) GTEST_SKIP() << started.error();
        start_app();
    }

    void TearDown() override {
        DisplaySession::TearDown();
        world_.reset();
    }

    // The reports named `name` that the maker's page has sent, each as its JSON value.
    std::vector<Json> reports(const std::string& name) {
        std::vector<Json> found;
        const std::string prefix = "/report/" + name + "?";
        for (const Json& request : world_->requests(prefix)) {
            std::string query = request["path"].get<std::string>().substr(prefix.size());
            std::string text;
            for (std::size_t i = 0; i < query.size(); ++i) {
                if (query[i] == '%' && i + 2 < query.size()) {
                    text += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    text += query[i];
                }
            }
            found.push_back(Json::parse(text, nullptr, false));
        }
        return found;
    }

    // How often the maker's web page has been loaded.
    std::size_t page_loads() {
        std::size_t loads = 0;
        for (const Json& request : world_->requests("/")) loads += request["path"] == "/";
        return loads;
    }

    std::unique_ptr<FakeWorld> world_;
    PageDriver page_{driver_};
    std::string recording_;
};

TEST_F(NativeViewer, OpensAtFirstStartConfinedToTheMakersOriginAndIsOnlyFocusedAgain) {
    // The page has no service yet, so it opens the maker's player at once; nothing fails.
    ASSERT_TRUE(PageDriver::wait_until([&] { return page_loads() == 1; }));
    EXPECT_EQ(world_->requests("/storage/desktop-native/manifest.json").size(), 1u);
    EXPECT_EQ(page_.text("#status"), "");

    // The main page may play the recording once it is granted; the maker's page then tries it.
    Json granted = bridge("recording_path", Json{{"name", "Clip.ts"}});
    ASSERT_EQ(granted["ok"], recording_) << granted;
    std::string file_url = "dp-file://localhost" + recording_;
    EXPECT_EQ(run_async("fetch(" + Json(file_url).dump() +
                        ").then(r => done(r.status), () => done('refused'));"),
              200);
    world_->script("/probe/recording", Json::array({Json{{"status", 200}, {"body", file_url}}}));

    world_->wait_requests("/report/probe?");
    std::vector<Json> probe = reports("probe");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0], (Json{{"focused", true},
                              {"bridge", "undefined"},
                              {"call", "no bridge"},
                              {"file", "refused"},
                              {"ownPage", "refused"},
                              {"opened", false},
                              {"page", "/"}}));

    // The player opened in front with the focus (above); the user goes back to the main window.
    // Asked again from there, the player only takes the focus: no manifest, no second window;
    // the page in it is still the maker's page, which sees the focus come.
    ASSERT_TRUE(focus_window_titled(driver_.display_name(), "Desktop Player"));
    ASSERT_TRUE(PageDriver::wait_until([&] { return !reports("blur").empty(); }));
    std::size_t focused = reports("focus").size();
    EXPECT_EQ(bridge("open_native_player"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(PageDriver::wait_until([&] { return reports("focus").size() > focused; }));

    EXPECT_EQ(world_->requests("/storage/desktop-native/manifest.json").size(), 1u);
    EXPECT_EQ(page_loads(), 1u);

    // Neither the link away nor either new window reached any server.
    for (std::string path : {"/away", "/popup-link", "/popup-script"}) {
        EXPECT_TRUE(world_->requests(path).empty()) << path;
    }
}

}  // namespace
}  // namespace dp::test
