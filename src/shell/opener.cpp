/*
 * Shows a file in the desktop's file manager and opens URIs with the default application.
 * reveal_in_file_manager first makes a blocking D-Bus call through show_items; if that fails, it
 * passes the containing folder's URI to the caller's `open_folder`, whose status becomes the
 * result. GLib's error details are freed on the spot, so callers see just a status with a fixed
 * text.
 */
#include "shell/opener.h"

#include <gio/gio.h>

#include <memory>

#include "base/path.h"

namespace dp::shell {

namespace {

// Limits how long an unresponsive file manager can hold the calling thread before the folder
// fallback is tried.
constexpr int kFileManagerTimeoutMs = 5000;

// Strings from g_filename_to_uri are allocated by GLib and have to go back through g_free, not
// delete.
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using OwnedText = std::unique_ptr<char, GFreeDeleter>;

bool show_items(const char* file_uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri);
    // g_variant_new uses up the builder and the call takes over the floating parameters, so
    // neither is released here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    // A timeout and a missing service both arrive as a null reply, and so both lead to the
    // fallback.
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

Status reveal_in_file_manager(
    const std::string& path,
    const std::function<Status(const std::string& folder_uri)>& open_folder) {
    if (path.empty() || path.front() != '/') return fail("only absolute paths can be revealed");
    OwnedText file_uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!file_uri) return fail("the path cannot be written as a URI");
    if (show_items(file_uri.get())) return success();

    auto folder = base::parent_path(path);
    if (!folder || folder->empty()) return fail("the file has no containing folder");
    OwnedText folder_uri(g_filename_to_uri(folder->c_str(), nullptr, nullptr));
    if (!folder_uri) return fail("the folder cannot be written as a URI");
    return open_folder(folder_uri.get());
}

Status open_with_default_app(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        g_clear_error(&error);
        return fail("no application could open the folder");
    }
    return success();
}

}  // namespace dp::shell
