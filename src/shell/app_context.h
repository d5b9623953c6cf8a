#pragma once
// Everything the shell needs before it opens the first window, all compiled in: the
// configuration, the package information, the permission set, the default window icon and the
// embedded front-end. Built once at start-up and only read afterwards.

#include <memory>
#include <span>
#include <string_view>

#include "shell/front_end_files.h"
#include "shell/permissions.h"

namespace dp::shell {

struct WindowConfig {
    std::string_view label = "main";
    // A page of the embedded front-end ("index.html"), or an external https address.
    std::string_view url = "index.html";
    std::string_view title = "Desktop Player";
    int width = 800;  // inner size in logical pixels
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
};

struct UpdaterConfig {
    std::string_view pubkey;  // base64 of the two-line minisign public key file
    bool require_signed_version = true;
};

struct Config {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view front_end_dist;
    std::span<const WindowConfig> windows;
    std::string_view csp;
    std::span<const std::string_view> capabilities;
    std::span<const std::string_view> bundle_icons;
    // Paths the local file protocol serves from the start; files are added at run time.
    std::span<const std::string_view> asset_protocol_scope;
    UpdaterConfig updater;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    std::string_view name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// Opaque 8-bit RGBA rows, referring to compiled-in pixels.
struct Icon {
    const unsigned char* rgba = nullptr;
    int width = 0;
    int height = 0;
};

struct AppContext {
    Config config;
    PackageInfo package;
    PermissionSet permissions;
    Icon default_window_icon;
    std::unique_ptr<AssetSource> assets;
};

}  // namespace dp::shell
