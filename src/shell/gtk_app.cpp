#include "shell/gtk_app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "base/path.h"
#include "shell/main_thread.h"
#include "shell/opener.h"

namespace dp::shell {

namespace {

std::string self_executable() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The arguments the process was started with, for a restart with the same ones.
std::vector<std::string> self_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void on_own_page_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkApp*>(data)->serve_own_page(request);
}

void on_local_file_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkApp*>(data)->serve_local_file(request);
}

// Builds made for tests and the demo let the page reach the fake servers on loopback: their one
// certificate (DP_TEST_SERVER_CERT) is accepted for loopback hosts only. Release builds never do.
void trust_test_servers([[maybe_unused]] WebKitWebContext* context) {
#ifdef DP_TEST_SETTINGS
    const char* file = std::getenv("DP_TEST_SERVER_CERT");
    if (!file || !*file) return;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(file, nullptr);
    if (!certificate) return;
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    for (int i = 1; i <= 20; ++i) {
        std::string host = "127.0.0." + std::to_string(i);
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    }
    g_object_unref(certificate);
#endif
}

// WebKit measures each web process's memory every 30 s by reading /proc/self/smaps on the
// page's thread, which stalls it for 30-40 ms with a big channel list (2,500 mappings): a
// dropped frame in a scroll or a video every half minute. That check only acts once the process
// passes a third of its memory limit, far above what our page uses, so it runs less often.
constexpr double kOwnPageMemoryCheckSeconds = 300;

// `own_page`: the context of the program's own page, else of external windows (WebKit's
// default memory checks).
WebKitWebContext* new_context(const std::string& data_dir, const std::string& cache_dir,
                              bool own_page) {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = nullptr;
    if (own_page) {
        WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_poll_interval(memory, kOwnPageMemoryCheckSeconds);
        context =
            WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                            "memory-pressure-settings", memory, nullptr));
        webkit_memory_pressure_settings_free(memory);
    } else {
        context = webkit_web_context_new_with_website_data_manager(data);
    }
    g_object_unref(data);
    // Pages here are local or a single site; a small cache keeps memory down.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    trust_test_servers(context);
    return context;
}

}  // namespace

GtkApp::GtkApp(AppContext context, std::shared_ptr<const StateRegistry> states,
               std::vector<Plugin> plugins, std::vector<WindowEventListener> listeners,
               TerminateRequestListener on_terminate, InvokeHandler handler)
    : context_(std::move(context)),
      states_(std::move(states)),
      plugins_(std::move(plugins)),
      listeners_(std::move(listeners)),
      on_terminate_(std::move(on_terminate)),
      handler_(std::move(handler)),
      executable_(self_executable()) {
    std::string identifier(context_.config.identifier);
    data_dir_ = base::join_path(g_get_user_data_dir(), identifier);
    cache_dir_ = base::join_path(g_get_user_cache_dir(), identifier);
}

GtkApp::~GtkApp() {
    // First: its thread calls into this object.
    terminate_signals_.reset();
    if (main_context_) g_object_unref(main_context_);
    if (viewer_context_) g_object_unref(viewer_context_);
}

AppHandle GtkApp::handle() {
    return AppHandle(states_, shared_from_this(), &context_);
}

Status GtkApp::start() {
    // First of all, so that from the first window on an end asked for goes the program's way.
    if (on_terminate_) terminate_signals_.emplace([this] { signal_received(); });
    // The GL renderer is read while the display and the contexts are set up.
    compositing_.emplace();
    // The program name becomes the windows' class, which desktop entries match.
    if (!g_get_prgname()) {
        auto name = base::file_name(executable_);
        g_set_prgname(name ? name->c_str() : "desktop-player");
    }
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(std::string(context_.config.product_name).c_str());

    const Icon& icon = context_.default_window_icon;
    if (icon.rgba) {
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    main_context_ = new_context(base::join_path(data_dir_, "webview"),
                                base::join_path(cache_dir_, "webview"), true);
    register_schemes();
    for (const auto& scope_path : context_.config.asset_protocol_scope) {
        if (auto status = grants_.allow(scope_path); !status) return status;
    }
    enable_automation();
    for (const auto& window : context_.config.windows) create_window(window);
    return success();
}

void GtkApp::register_schemes() {
    webkit_web_context_register_uri_scheme(main_context_, std::string(kOwnPageScheme).c_str(),
                                           &on_own_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(main_context_, std::string(kLocalFileScheme).c_str(),
                                           &on_local_file_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(main_context_);
    // Secure and CORS-enabled, never "local": module scripts and fetches then behave as on
    // an https origin, and the page is a secure context.
    for (std::string_view scheme : {kOwnPageScheme, kLocalFileScheme}) {
        std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
}

WebKitWebContext* GtkApp::viewer_context() {
    // One context for every external window, kept for the process's life, so a remote page
    // never shares the schemes or the command bridge of the program's pages.
    if (!viewer_context_) {
        viewer_context_ = new_context(base::join_path(data_dir_, "native-viewer"),
                                      base::join_path(cache_dir_, "native-viewer"), false);
    }
    return viewer_context_;
}

namespace {

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    return app->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app->context().package.name).c_str());
    const SemVer& v = app->context().package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), app);
}

}  // namespace

WebKitWebView* GtkApp::automation_view() {
    auto it = windows_.find("main");
    return it == windows_.end() ? nullptr : it->second->view;
}

void GtkApp::enable_automation() {
#ifdef DP_TEST_SETTINGS
    // Only builds made for tests let a WebDriver session drive the main window, and only when
    // the program is started for one.
    const char* wanted = std::getenv("DP_AUTOMATION");
    automation_ = wanted && std::string_view(wanted) == "1";
#endif
    if (!automation_) return;
    webkit_web_context_set_automation_allowed(main_context_, TRUE);
    g_signal_connect(main_context_, "automation-started", G_CALLBACK(on_automation_started), this);
}

bool GtkApp::has_plugin(std::string_view name) const {
    for (const auto& plugin : plugins_) {
        if (plugin.name == name) return true;
    }
    return false;
}

void GtkApp::signal_received() {
    std::weak_ptr<GtkApp> weak = weak_from_this();
    post_to_main([weak] {
        if (auto self = weak.lock()) self->on_terminate_(self->handle());
    });
}

bool GtkApp::signalled() const {
    // An end asked for by a signal (a logout, a shutdown) stands: an update installed meanwhile
    // does not start the program again. Noted as the signal arrives, also once the loop has ended.
    return terminate_signals_ && terminate_signals_->received();
}

int GtkApp::run() {
    if (!quitting_) {
        loop_running_ = true;
        gtk_main();
        loop_running_ = false;
    }
    bool restart = false;
    bool restart_refused = false;
    {
        // A step that may still ask for the restart (an update being installed) finishes
        // first; none starts from here on.
        std::unique_lock lock(end_mutex_);
        loop_ended_ = true;
        steps_ended_.wait(lock, [&] { return steps_under_way_ == 0; });
        restart = restart_ && !signalled();
        restart_refused = restart_ && !restart;
        end_decided_ = true;
    }
    if (restart) return relaunch() ? 0 : 1;
    // Ended as the signal asked, also when the restart's request ended the loop.
    if (restart_refused && exit_code_ == kRestartExitCode) return 0;
    return exit_code_;
}

bool GtkApp::restart_after(const std::function<bool()>& step) {
    {
        std::lock_guard lock(end_mutex_);
        if (loop_ended_) return false;
        ++steps_under_way_;
    }
    struct StepEnd {
        GtkApp& app;
        ~StepEnd() {
            std::lock_guard lock(app.end_mutex_);
            --app.steps_under_way_;
            app.steps_ended_.notify_all();
        }
    } step_end{*this};
    if (!step()) return false;
    restart();
    return true;
}

bool GtkApp::relaunch() {
    // Both the end of the loop and a restart that comes too late for it may get here.
    if (relaunched_.exchange(true)) return true;
    std::vector<std::string> args = self_arguments();
    if (args.empty()) args.push_back(executable_);
    args[0] = executable_;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
        g_clear_error(&error);
        std::fputs("Could not start the program again.\n", stderr);
        return false;
    }
    return true;
}

void GtkApp::quit(int code) {
    // The first request decides the exit code.
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
}

void GtkApp::exit(int code) {
    auto self = shared_from_this();
    post_to_main([self, code] { self->quit(code); });
}

void GtkApp::restart() {
    {
        std::lock_guard lock(end_mutex_);
        restart_ = true;
        // Until the loop's end has been decided, the main thread carries out the relaunch.
        if (!end_decided_) {
            if (!loop_ended_) {
                auto self = shared_from_this();
                post_to_main([self] { self->quit(kRestartExitCode); });
            }
            return;
        }
        if (signalled()) return;
    }
    // The loop can no longer take the request; the program is ending anyway.
    relaunch();
}

Status GtkApp::reveal_file(const std::string& path) {
    if (!has_plugin("opener")) return fail("the opener plugin is not registered");
    return reveal_in_file_manager(path, [](const std::string& folder_uri) {
        return run_on_main([&] { return open_with_default_app(folder_uri); });
    });
}

Status GtkApp::allow_file(const std::string& path) {
    return grants_.allow(path);
}

std::string GtkApp::data_dir() {
    return data_dir_;
}

Result<std::optional<std::string>> GtkApp::pick_folder(const std::string& title) {
    using Answer = Result<std::optional<std::string>>;
    if (!has_plugin("dialog")) return fail("the dialog plugin is not registered");
    // The dialog runs on the main thread; this thread waits for the user's answer.
    if (on_main_thread()) return fail("the folder picker cannot wait on the main thread");
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    auto self = shared_from_this();
    post_to_main([self, title, promise] {
        auto it = self->windows_.find("main");
        GtkWindow* parent = it == self->windows_.end() ? nullptr : it->second->window;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
        struct Pending {
            std::shared_ptr<std::promise<Answer>> promise;
        };
        auto* pending = new Pending{promise};
        g_signal_connect_data(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                std::optional<std::string> picked;
                // Anything but an acceptance counts as a cancel.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                        char* text = g_file_get_path(file);
                        if (!text) text = g_file_get_uri(file);
                        if (text) picked = std::string(text);
                        g_free(text);
                        g_object_unref(file);
                    }
                }
                p->promise->set_value(Answer(std::move(picked)));
                g_object_unref(dialog);
            }),
            pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
            G_CONNECT_DEFAULT);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    return answer.get();
}

AppHandle App::handle() const {
    return impl_->handle();
}

int App::run() {
    return impl_->run();
}

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
    listeners_.push_back(std::move(listener));
    return *this;
}

Builder& Builder::on_terminate_request(TerminateRequestListener listener) {
    on_terminate_ = std::move(listener);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

void Builder::duplicate_state(const char* type) {
    std::fprintf(stderr, "state of type %s registered twice\n", type);
    std::abort();
}

Result<App> Builder::build(AppContext context) {
    set_main_thread();
    if (!context.assets) return fail("the application context has no front-end files");
    auto app = std::make_shared<GtkApp>(std::move(context), states_, std::move(plugins_),
                                        std::move(listeners_), std::move(on_terminate_),
                                        std::move(handler_));
    if (auto status = app->start(); !status) return status.failure();
    return App(app);
}

Plugin dialog_plugin() {
    return {"dialog", nullptr};
}
Plugin opener_plugin() {
    return {"opener", nullptr};
}
Plugin process_plugin() {
    return {"process", nullptr};
}
Plugin updater_plugin() {
    return {"updater", nullptr};
}

}  // namespace dp::shell
