#include "main/desktop_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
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

// A desktop proxy resolver (a PAC script, a proxy daemon) that answers only when the test says
// so. A cancelled lookup ends at once with G_IO_ERROR_CANCELLED, as GIO's own resolvers do.
class HeldLookups {
public:
    HeldLookups();
    ~HeldLookups();
    HeldLookups(const HeldLookups&) = delete;
    HeldLookups& operator=(const HeldLookups&) = delete;

    GProxyResolver* resolver() const { return resolver_; }

    // From now on lookups are answered at once with `proxy`, or held when there is none.
    void answer_at_once(std::optional<std::string> proxy) {
        std::lock_guard lock(mutex_);
        answer_ = proxy;
    }
    // Answers the lookups held so far with `proxy`, and waits until their answers have been
    // taken.
    void answer_held(const std::string& proxy) {
        std::vector<Held> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& h : held) answer(h.task, proxy);
        EXPECT_TRUE(settled());
    }
    // Waits until every answered lookup's answer has been taken; false at the deadline.
    bool settled() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return unsettled_ == held_.size(); });
    }

    int asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Waits until a lookup is held; false at the deadline.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return !held_.empty(); });
    }
    // The lookups that were cancelled.
    int cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // GProxyResolver's methods.
    void lookup_async(GProxyResolver* resolver, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data);
    void cancel(int id);

private:
    struct Held {
        int id;
        GTask* task;
    };
    static void answer(GTask* task, const std::string& proxy) {
        gchar* answers[] = {g_strdup(proxy.c_str()), nullptr};
        g_task_return_pointer(task, g_strdupv(answers),
                              [](gpointer list) { g_strfreev(static_cast<gchar**>(list)); });
        g_free(answers[0]);
        g_object_unref(task);
    }

    GProxyResolver* resolver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Held> held_;
    std::size_t unsettled_ = 0;  // lookups whose task is alive
    std::optional<std::string> answer_;
    int asked_ = 0;
    int next_id_ = 0;
    int cancelled_ = 0;
};

struct FakeResolver {
    GObject parent;
    HeldLookups* lookups;
};
struct FakeResolverClass {
    GObjectClass parent_class;
};

void fake_resolver_iface_init(GProxyResolverInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FakeResolver, fake_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, fake_resolver_iface_init))

void fake_resolver_init(FakeResolver*) {}
void fake_resolver_class_init(FakeResolverClass*) {}

void fake_resolver_iface_init(GProxyResolverInterface* iface) {
    iface->is_supported = [](GProxyResolver*) -> gboolean { return TRUE; };
    // A synchronous lookup waits for the same answer as an asynchronous one.
    iface->lookup = [](GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                       GError** error) -> gchar** {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GAsyncResult* result = nullptr;
        g_proxy_resolver_lookup_async(
            resolver, uri, cancellable,
            [](GObject*, GAsyncResult* answer, gpointer out) {
                *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(answer));
            },
            &result);
        while (!result) g_main_context_iteration(context, TRUE);
        gchar** answers = g_proxy_resolver_lookup_finish(resolver, result, error);
        g_object_unref(result);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return answers;
    };
    iface->lookup_async = [](GProxyResolver* resolver, const gchar*, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer data) {
        if (auto* lookups = reinterpret_cast<FakeResolver*>(resolver)->lookups) {
            lookups->lookup_async(resolver, cancellable, callback, data);
        } else {
            g_task_report_new_error(resolver, callback, data, nullptr, G_IO_ERROR,
                                    G_IO_ERROR_FAILED, "the test has ended");
        }
    };
    iface->lookup_finish = [](GProxyResolver*, GAsyncResult* result, GError** error) {
        return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
    };
}

HeldLookups::HeldLookups()
    : resolver_(G_PROXY_RESOLVER(g_object_new(fake_resolver_get_type(), nullptr))) {
    reinterpret_cast<FakeResolver*>(resolver_)->lookups = this;
}

HeldLookups::~HeldLookups() {
    reinterpret_cast<FakeResolver*>(resolver_)->lookups = nullptr;
    g_object_unref(resolver_);
}

void HeldLookups::lookup_async(GProxyResolver* resolver, GCancellable* cancellable,
                               GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    // A task ends once its answer has been taken.
    g_object_weak_ref(
        G_OBJECT(task),
        [](gpointer self, GObject*) {
            auto* lookups = static_cast<HeldLookups*>(self);
            std::lock_guard lock(lookups->mutex_);
            --lookups->unsettled_;
            lookups->changed_.notify_all();
        },
        this);
    int id;
    std::optional<std::string> at_once;
    {
        std::lock_guard lock(mutex_);
        ++asked_;
        ++unsettled_;
        at_once = answer_;
        id = next_id_++;
        if (!at_once) held_.push_back({id, task});
        changed_.notify_all();
    }
    if (at_once) return answer(task, *at_once);
    if (!cancellable) return;
    struct Target {
        HeldLookups* lookups;
        int id;
    };
    g_cancellable_connect(
        cancellable, G_CALLBACK(+[](GCancellable*, gpointer target) {
            auto* t = static_cast<Target*>(target);
            t->lookups->cancel(t->id);
        }),
        std::make_unique<Target>(Target{this, id}).release(),
        [](gpointer target) { std::unique_ptr<Target>(static_cast<Target*>(target)); });
}

void HeldLookups::cancel(int id) {
    GTask* task = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found =
            std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.id == id; });
        if (found == held_.end()) return;
        task = found->task;
        held_.erase(found);
        ++cancelled_;
        changed_.notify_all();
    }
    g_task_return_error_if_cancelled(task);
    g_object_unref(task);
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

    // Starts recording a stream of `host` whose address holds the account's password; answers
    // the start's error, empty when it started.
    std::string start_from(std::size_t host) {
        const std::string path = "/live/demo/" + std::string(kPassword) + "/7.ts";
        world_.script(path, base::Json::array({{{"status", 200}, {"body", {{"pattern", 18800}}}}}));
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
        return started ? std::string() : started.error();
    }

    // Records the whole of a stream of `host` (see start_from); answers the final message and
    // everything written to standard error meanwhile.
    std::pair<std::string, std::string> record_from(std::size_t host) {
        StderrCapture errors;
        if (auto error = start_from(host); !error.empty()) return {error, errors.text()};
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

// The desktop's proxy hook on a resolver that answers only when the test says so.
class SlowProxyResolver : public DesktopProxyRecording {
protected:
    void TearDown() override {
        held_.answer_held("direct://");
        DesktopProxyRecording::TearDown();
    }
    void use_held_resolver(std::chrono::milliseconds limit) {
        base::set_proxy_resolver(desktop_proxy_resolver(held_.resolver(), limit));
    }
    HeldLookups held_;
};

TEST_F(SlowProxyResolver, AResolverThatNeverAnswersLeavesTheChoiceToTheEnvironment) {
    ::setenv("https_proxy", proxy_url().c_str(), 1);
    use_held_resolver(300ms);

    // The lookup is given up at the limit; the environment's proxy carries the stream.
    auto [first, errors] = record_from(0);
    EXPECT_EQ(first, "Recording saved.");
    EXPECT_EQ(streams_proxied(0), std::vector<bool>{true});
    EXPECT_EQ(held_.asked(), 1);
    expect_password_unseen(errors);

    // While that lookup is unanswered its origin is taken for stuck and not asked again.
    world_.call({{"op", "clear_log"}});
    auto [second, more_errors] = record_from(0);
    EXPECT_EQ(second, "Recording saved.");
    EXPECT_EQ(streams_proxied(0), std::vector<bool>{true});
    EXPECT_EQ(held_.asked(), 1);

    // Once it has answered, it is asked again and its answer counts.
    held_.answer_held("direct://");
    held_.answer_at_once(proxy_url());
    ::unsetenv("https_proxy");
    world_.call({{"op", "clear_log"}});
    auto [third, last_errors] = record_from(0);
    EXPECT_EQ(third, "Recording saved.");
    EXPECT_EQ(streams_proxied(0), std::vector<bool>{true});
    EXPECT_EQ(held_.asked(), 2);
}

// A lookup that outlives the limit (a first fetch of a PAC script, say) holds up its own origin
// only, which meanwhile keeps the resolver's last answer for it.
TEST_F(SlowProxyResolver, AnOverdueLookupHoldsUpItsOwnOriginOnly) {
    use_held_resolver(300ms);
    const std::string proxy = proxy_url();
    struct Step {
        std::string_view what;
        std::optional<std::string> late;     // the answer then given to the held lookups
        std::optional<std::string> at_once;  // the answer to new lookups; held when none
        std::size_t host;
        bool proxied;
        int asked;
    };
    const Step steps[] = {
        {"a first lookup outlives the limit: the environment decides", {}, {}, 0, false, 1},
        {"another origin is asked meanwhile", {}, proxy, 1, true, 2},
        {"the overdue origin is not asked again", {}, proxy, 0, false, 2},
        {"its late answer stands when the next lookup outlives the limit", proxy, {}, 0, true, 3},
        {"and while that one is overdue", {}, "direct://", 0, true, 3},
        {"the other origin is still asked and its own answer counts", {}, "direct://", 1, false, 4},
    };
    for (const auto& step : steps) {
        if (step.late) held_.answer_held(*step.late);
        held_.answer_at_once(step.at_once);
        world_.call({{"op", "clear_log"}});
        auto [message, errors] = record_from(step.host);
        EXPECT_EQ(message, "Recording saved.") << step.what;
        EXPECT_EQ(streams_proxied(step.host), std::vector<bool>{step.proxied}) << step.what;
        EXPECT_EQ(held_.asked(), step.asked) << step.what;
    }
}

TEST_F(SlowProxyResolver, AStopCancelsAPendingLookupAtOnce) {
    // A limit that the stop must not wait for.
    use_held_resolver(120s);
    ASSERT_EQ(start_from(0), "");
    ASSERT_TRUE(held_.wait_held());

    // The stop of "Stop & Save", the close guard and an update; on a thread of its own, so that
    // a stop that waits for the lookup fails the test.
    auto stopping = std::async(std::launch::async, [this] { recorder::stop_and_wait(recorder_); });
    const bool stopped = stopping.wait_for(30s) == std::future_status::ready;
    if (!stopped) held_.answer_held("direct://");
    stopping.wait();
    EXPECT_TRUE(stopped) << "the stop waited for the proxy lookup";
    EXPECT_EQ(held_.cancelled(), 1);
    EXPECT_EQ(recorder::lock_recorder_state(recorder_)->message,
              std::string(recorder::kStoppedMessage) + recorder::kNoPacketsSuffix);
    EXPECT_TRUE(streams_proxied(0).empty());

    // A cancelled lookup has been answered: the next request asks again.
    EXPECT_TRUE(held_.settled());
    held_.answer_at_once("direct://");
    auto [message, errors] = record_from(0);
    EXPECT_EQ(message, "Recording saved.");
    EXPECT_EQ(held_.asked(), 2);
}

}  // namespace
}  // namespace dp::app
