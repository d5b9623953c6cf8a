// The shell's GTK side in this process, under a private Xvfb display: the folder picker and
// the cancellable close of a real window.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "brotli_stored.h"
#include "main/driver_harness.h"
#include "shell/app.h"

namespace dp::shell {
namespace {

using test::brotli_stored;

class LiveShell : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dp-shell-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        if (!display_.start(dir_ + "/log.txt")) GTEST_SKIP() << "Xvfb could not start";
        setenv("DISPLAY", display_.name().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);

        Builder builder;
        builder.plugin(dialog_plugin());
        builder.on_window_event([this](const Window& window, WindowEvent& event) {
            if (event.kind() != WindowEvent::Kind::CloseRequested || window.label != "main") return;
            ++close_requests_;
            if (keep_open_) event.prevent_close();
        });
        AppContext context;
        context.config.product_name = "Desktop Player";
        context.config.version = "0.1.1";
        context.config.identifier = "io.zelto.desktop";
        context.config.windows = windows_;
        context.config.csp = "default-src 'self'";
        context.assets = std::make_unique<AssetSource>(FrontEndFiles{files_, {}, {}});
        auto built = builder.build(std::move(context));
        ASSERT_TRUE(built) << built.error();
        app_.emplace(std::move(*built));
    }

    void TearDown() override {
        display_.stop();
        // The webview's helper processes may still be writing their caches as they end.
        std::error_code ignored;
        if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_, ignored);
    }

    // Runs the main loop until `done` holds; false at the deadline.
    template <class Pred>
    bool pump_until(Pred done) {
        guint tick = g_timeout_add(
            20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        auto deadline = test::Clock::now() + std::chrono::seconds(20);
        bool ok = false;
        while (!(ok = done()) && test::Clock::now() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return ok;
    }

    static GtkWindow* toplevel(bool (*match)(GtkWidget*)) {
        GList* all = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* w = all; w; w = w->next) {
            if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && match(GTK_WIDGET(w->data))) {
                found = GTK_WINDOW(w->data);
            }
        }
        g_list_free(all);
        return found;
    }
    static GtkWindow* picker() {
        return toplevel([](GtkWidget* w) -> bool { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    }
    static GtkWindow* main_window() {
        return toplevel([](GtkWidget* w) -> bool {
            const char* title = gtk_window_get_title(GTK_WINDOW(w));
            return !GTK_IS_DIALOG(w) && title && std::string_view(title) == "Desktop Player";
        });
    }

    // Opens the picker from a pool-like thread, answers it with `answer` and returns the result.
    Result<std::optional<std::string>> pick(const std::function<void(GtkWindow*)>& answer) {
        AppHandle handle = app_->handle();
        std::optional<Result<std::optional<std::string>>> result;
        std::atomic<bool> finished{false};
        std::thread caller([&] {
            result.emplace(handle.pick_folder("Choose Recording Folder"));
            finished = true;
        });
        bool shown = pump_until([] { return picker() != nullptr; });
        if (shown) {
            GtkWindow* dialog = picker();
            EXPECT_STREQ(gtk_window_get_title(dialog), "Choose Recording Folder");
            EXPECT_EQ(gtk_window_get_transient_for(dialog), main_window());
            EXPECT_TRUE(gtk_window_get_modal(dialog));
            answer(dialog);
        }
        EXPECT_TRUE(shown) << "the picker never appeared";
        EXPECT_TRUE(pump_until([&] { return finished.load(); }));
        caller.join();
        return std::move(*result);
    }

    std::string dir_;
    test::VirtualDisplay display_;
    const std::string page_ = brotli_stored("<!doctype html><title>t</title>");
    const EmbeddedFile files_[1] = {{"/index.html", page_}};
    const WindowConfig windows_[1] = {
        WindowConfig{.title = "Desktop Player", .width = 400, .height = 300}};
    std::optional<App> app_;
    bool keep_open_ = false;
    int close_requests_ = 0;
};

TEST_F(LiveShell, PickerAnswersTheChosenFolderOrNothing) {
    std::string folder = dir_ + "/Recordings";
    std::filesystem::create_directories(folder);
    auto chosen = pick([&](GtkWindow* dialog) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        GFile* file = g_file_new_for_path(folder.c_str());
        gtk_file_chooser_select_file(chooser, file, nullptr);
        // The chooser loads the folder's parent before the selection takes effect.
        EXPECT_TRUE(pump_until([&] {
            GFile* selected = gtk_file_chooser_get_file(chooser);
            bool same = selected && g_file_equal(selected, file);
            if (selected) g_object_unref(selected);
            return same;
        }));
        g_object_unref(file);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    });
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::optional<std::string>(folder));

    // Anything but an acceptance is a cancel.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT, GTK_RESPONSE_CLOSE}) {
        auto cancelled = pick([&](GtkWindow* dialog) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
            gtk_dialog_response(GTK_DIALOG(dialog), response);
        });
        ASSERT_TRUE(cancelled) << response;
        EXPECT_EQ(*cancelled, std::nullopt) << response;
    }
}

TEST_F(LiveShell, PickerRefusesToBlockTheMainThread) {
    EXPECT_FALSE(app_->handle().pick_folder("Choose Recording Folder"));
    EXPECT_EQ(picker(), nullptr);
}

TEST_F(LiveShell, AListenerCanKeepAWindowOpen) {
    AppHandle handle = app_->handle();
    ASSERT_TRUE(pump_until([] { return main_window() != nullptr; }));
    keep_open_ = true;
    gtk_window_close(main_window());
    ASSERT_TRUE(pump_until([&] { return close_requests_ == 1; }));
    EXPECT_TRUE(handle.has_window("main"));
    EXPECT_NE(main_window(), nullptr);

    keep_open_ = false;
    gtk_window_close(main_window());
    EXPECT_TRUE(pump_until([&] { return !handle.has_window("main"); }));
    // The last window is gone, so the loop has nothing to run: it ends with code 0.
    EXPECT_EQ(app_->run(), 0);
}

}  // namespace
}  // namespace dp::shell
