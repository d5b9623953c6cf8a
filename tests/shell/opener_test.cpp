#include "shell/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace dp::shell {
namespace {

// A private session bus for the test; skipped when no dbus-daemon can start.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_find_program_in_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        if (!g_test_dbus_get_bus_address(bus_)) GTEST_SKIP() << "no session bus could start";
    }
    void TearDown() override {
        if (bus_) {
            g_test_dbus_down(bus_);
            g_object_unref(bus_);
        }
    }
    GTestDBus* bus_ = nullptr;
};

// A stand-in file manager that records the items it was asked to show.
struct FakeFileManager {
    std::vector<std::string> shown;
    guint owner = 0;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GThread* thread = nullptr;
    std::promise<void> ready;

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        if (std::string(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) self->shown.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void start() {
        thread = g_thread_new(
            "fake-file-manager",
            [](gpointer data) -> gpointer {
                auto* self = static_cast<FakeFileManager*>(data);
                g_main_context_push_thread_default(self->context);
                static const char* xml =
                    "<node><interface name='org.freedesktop.FileManager1'>"
                    "<method name='ShowItems'><arg type='as' direction='in'/>"
                    "<arg type='s' direction='in'/></method></interface></node>";
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
                GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
                static const GDBusInterfaceVTable vtable = {
                    &FakeFileManager::call, nullptr, nullptr, {}};
                g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                  info->interfaces[0], &vtable, self, nullptr,
                                                  nullptr);
                g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
                g_dbus_node_info_unref(info);
                self->ready.set_value();
                g_main_loop_run(self->loop);
                g_object_unref(bus);
                g_main_context_pop_thread_default(self->context);
                return nullptr;
            },
            this);
        ready.get_future().wait();
    }

    ~FakeFileManager() {
        if (thread) {
            g_main_loop_quit(loop);
            g_thread_join(thread);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

TEST_F(PrivateBus, AsksTheFileManagerToShowTheFile) {
    FakeFileManager manager;
    manager.start();
    std::vector<std::string> opened;
    auto status =
        reveal_in_file_manager("/media/usb/TV/News 20-00.ts", [&](const std::string& uri) {
            opened.push_back(uri);
            return success();
        });
    EXPECT_TRUE(status);
    EXPECT_EQ(manager.shown, std::vector<std::string>{"file:///media/usb/TV/News%2020-00.ts"});
    EXPECT_TRUE(opened.empty());
}

TEST_F(PrivateBus, OpensTheFolderWhenNoFileManagerAnswers) {
    std::vector<std::string> opened;
    auto status = reveal_in_file_manager("/media/usb/TV/News.ts", [&](const std::string& uri) {
        opened.push_back(uri);
        return success();
    });
    EXPECT_TRUE(status);
    EXPECT_EQ(opened, std::vector<std::string>{"file:///media/usb/TV"});

    auto failed = reveal_in_file_manager("/media/usb/TV/News.ts",
                                         [](const std::string&) { return Status(fail("none")); });
    EXPECT_FALSE(failed);
}

TEST(Reveal, RefusesRelativePaths) {
    bool called = false;
    auto status = reveal_in_file_manager("TV/News.ts", [&](const std::string&) {
        called = true;
        return success();
    });
    EXPECT_FALSE(status);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace dp::shell
