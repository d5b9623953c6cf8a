// Compiles the application configuration and its capabilities into C++ constants, and
// resolves the capabilities against the shell's permission manifests into the permission set
// the shell checks at run time. Every value is checked here, so a mistake fails the build
// rather than the start of the program.
//
// Usage: embed_config <config/desktop.json> <capabilities-dir> <permission_manifests.json>
//                     <output.cpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void bad(const std::string& what) {
    throw std::runtime_error(what);
}

json read_json(const fs::path& path) {
    std::ifstream in(path);
    if (!in) bad("cannot read " + path.string());
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        bad(path.string() + ": " + e.what());
    }
}

// A C++ string literal; configuration texts are printable ASCII.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) bad("non-printable character in " + text);
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

void only_keys(const json& object, const std::set<std::string>& allowed, const std::string& where) {
    if (!object.is_object()) bad(where + " must be an object");
    for (const auto& [key, value] : object.items()) {
        if (!allowed.count(key)) bad("unknown setting " + where + "." + key);
    }
}

std::string text_at(const json& object, const std::string& key, const std::string& where) {
    if (!object.contains(key) || !object[key].is_string()) bad(where + "." + key + " must be text");
    return object[key].get<std::string>();
}

std::vector<std::string> texts_at(const json& object, const std::string& key,
                                  const std::string& where) {
    if (!object.contains(key)) return {};
    if (!object[key].is_array()) bad(where + "." + key + " must be a list");
    std::vector<std::string> out;
    for (const auto& v : object[key]) {
        if (!v.is_string()) bad(where + "." + key + " must hold texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::string string_views(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote(items[i]);
    return out + "}";
}

// An array definition, or an empty span when there is nothing to hold (C++ has no
// zero-length arrays).
std::string view_array(const std::string& name, const std::vector<std::string>& items) {
    if (items.empty()) return "constexpr std::span<const std::string_view> " + name + "{};\n";
    return "constexpr std::string_view " + name + "[] = " + string_views(items) + ";\n";
}

struct SemVer {
    unsigned major, minor, patch;
};

SemVer parse_version(const std::string& text) {
    SemVer v{};
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        bool leading_zero = end - pos > 1 && text[pos] == '0';
        if (end == pos || end - pos > 9 || leading_zero)
            bad("version is not MAJOR.MINOR.PATCH: " + text);
        *parts[i] = static_cast<unsigned>(std::stoul(text.substr(pos, end - pos)));
        if (i < 2) {
            if (end >= text.size() || text[end] != '.')
                bad("version is not MAJOR.MINOR.PATCH: " + text);
            ++end;
        }
        pos = end;
    }
    if (pos != text.size()) bad("version is not MAJOR.MINOR.PATCH: " + text);
    return v;
}

std::string window_source(const json& w, std::size_t index) {
    std::string where = "app.windows[" + std::to_string(index) + "]";
    only_keys(w,
              {"label", "url", "title", "width", "height", "minWidth", "minHeight", "resizable",
               "closable", "decorations", "visible", "focus", "fullscreen", "maximized",
               "alwaysOnTop", "dragDropEnabled", "useHttpsScheme"},
              where);
    // The shell never takes over files dropped on a webview, and it serves its own pages
    // from a secure custom scheme, so these two can only take the values that describe that.
    if (w.value("dragDropEnabled", true) != false) bad(where + ".dragDropEnabled must be false");
    if (w.contains("useHttpsScheme") && !w["useHttpsScheme"].is_boolean()) {
        bad(where + ".useHttpsScheme must be true or false");
    }

    std::string out = "    {\n";
    auto text = [&](const char* key, const char* field, const char* fallback) {
        std::string value = w.contains(key) ? text_at(w, key, where) : fallback;
        out += std::string("        .") + field + " = " + quote(value) + ",\n";
    };
    auto number = [&](const char* key, const char* field, int fallback) {
        int value = fallback;
        if (w.contains(key)) {
            if (!w[key].is_number_unsigned() || w[key].get<unsigned>() > 100000) {
                bad(where + "." + key + " must be a whole number of pixels");
            }
            value = w[key].get<int>();
        }
        out += std::string("        .") + field + " = " + std::to_string(value) + ",\n";
    };
    auto flag = [&](const char* key, const char* field, bool fallback) {
        bool value = fallback;
        if (w.contains(key)) {
            if (!w[key].is_boolean()) bad(where + "." + key + " must be true or false");
            value = w[key].get<bool>();
        }
        out += std::string("        .") + field + " = " + (value ? "true" : "false") + ",\n";
    };
    text("label", "label", "main");
    text("url", "url", "index.html");
    text("title", "title", "Desktop Player");
    number("width", "width", 800);
    number("height", "height", 600);
    number("minWidth", "min_width", 0);
    number("minHeight", "min_height", 0);
    flag("resizable", "resizable", true);
    flag("closable", "closable", true);
    flag("decorations", "decorations", true);
    flag("visible", "visible", true);
    flag("focus", "focus", true);
    flag("fullscreen", "fullscreen", false);
    flag("maximized", "maximized", false);
    flag("alwaysOnTop", "always_on_top", false);
    return out + "    },\n";
}

// Permission manifests: id -> {commands, default}. A command key is the manifest id without
// its "core:" prefix, a colon and the command ("window:title", "dialog:open").
struct Manifests {
    json data;

    std::string key(const std::string& manifest, const std::string& command) const {
        std::string group = manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
        return group + ":" + command;
    }

    // Expands one permission id into allowed and denied command keys.
    void expand(const std::string& id, std::set<std::string>& allow, std::set<std::string>& deny,
                int depth = 0) const {
        if (depth > 8) bad("permission sets nest too deeply at " + id);
        std::size_t colon = id.rfind(':');
        if (colon == std::string::npos) bad("permission without a manifest: " + id);
        std::string manifest = id.substr(0, colon), name = id.substr(colon + 1);
        if (!data.contains(manifest)) bad("unknown permission manifest: " + manifest);
        const json& m = data[manifest];
        if (name == "default") {
            for (const auto& entry : m.at("default")) {
                std::string sub = entry.get<std::string>();
                expand(sub.find(':') == std::string::npos ? manifest + ":" + sub : sub, allow, deny,
                       depth + 1);
            }
            return;
        }
        bool allowing = name.rfind("allow-", 0) == 0;
        if (!allowing && name.rfind("deny-", 0) != 0) bad("unknown permission: " + id);
        std::string command = name.substr(allowing ? 6 : 5);
        std::replace(command.begin(), command.end(), '-', '_');
        const json& commands = m.at("commands");
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
            bad("permission names no command of " + manifest + ": " + id);
        }
        (allowing ? allow : deny).insert(key(manifest, command));
    }
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows, webviews;
    bool local = true;
    std::set<std::string> allow, deny;
};

Capability load_capability(const json& c, const Manifests& manifests, const std::string& where) {
    only_keys(
        c, {"identifier", "description", "windows", "webviews", "local", "remote", "permissions"},
        where);
    Capability cap;
    cap.identifier = text_at(c, "identifier", where);
    cap.windows = texts_at(c, "windows", where);
    cap.webviews = texts_at(c, "webviews", where);
    if (cap.windows.empty() && cap.webviews.empty()) bad(where + " names no window or webview");
    cap.local = c.value("local", true);
    // Remote pages would need their addresses matched against each URL pattern; nothing here
    // does that, and the program's capabilities cover its own pages only.
    if (!texts_at(c, "remote", where).empty()) {
        bad(where + ".remote must be empty: a capability cannot cover remote pages");
    }
    for (const auto& id : texts_at(c, "permissions", where)) {
        manifests.expand(id, cap.allow, cap.deny);
    }
    return cap;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: embed_config <desktop.json> <capabilities-dir> <manifests.json> "
                     "<output.cpp>\n";
        return 2;
    }
    try {
        const json config = read_json(argv[1]);
        Manifests manifests{read_json(argv[3])};

        only_keys(config,
                  {"productName", "version", "identifier", "packageName", "build", "app", "bundle",
                   "plugins"},
                  "configuration");
        const std::string product = text_at(config, "productName", "configuration");
        const std::string version = text_at(config, "version", "configuration");
        const SemVer semver = parse_version(version);
        const std::string identifier = text_at(config, "identifier", "configuration");
        const std::string package_name = text_at(config, "packageName", "configuration");
        only_keys(config.at("build"), {"frontendDist"}, "build");
        const std::string dist = text_at(config["build"], "frontendDist", "build");

        const json& app = config.at("app");
        only_keys(app, {"windows", "security"}, "app");
        const json& security = app.at("security");
        only_keys(security, {"csp", "capabilities", "assetProtocol"}, "app.security");
        const std::string csp = text_at(security, "csp", "app.security");
        if (csp.find("script-src ") == std::string::npos)
            bad("the CSP needs a script-src directive");
        const auto capability_refs = texts_at(security, "capabilities", "app.security");
        std::vector<std::string> scope;
        if (security.contains("assetProtocol")) {
            only_keys(security["assetProtocol"], {"scope"}, "app.security.assetProtocol");
            scope = texts_at(security["assetProtocol"], "scope", "app.security.assetProtocol");
        }
        only_keys(config.at("bundle"), {"icon"}, "bundle");
        const auto icons = texts_at(config["bundle"], "icon", "bundle");

        only_keys(config.at("plugins"), {"updater"}, "plugins");
        const json& updater = config["plugins"].at("updater");
        only_keys(updater, {"pubkey", "requireSignedVersion"}, "plugins.updater");
        const std::string pubkey = text_at(updater, "pubkey", "plugins.updater");
        if (!updater.at("requireSignedVersion").is_boolean()) {
            bad("plugins.updater.requireSignedVersion must be true or false");
        }
        const bool require_signed = updater["requireSignedVersion"].get<bool>();

        if (!app.at("windows").is_array()) bad("app.windows must be a list");
        std::string windows;
        for (std::size_t i = 0; i < app["windows"].size(); ++i) {
            windows += window_source(app["windows"][i], i);
        }

        std::map<std::string, Capability> capabilities;
        for (const auto& entry : fs::directory_iterator(argv[2])) {
            if (entry.path().extension() != ".json") continue;
            Capability cap =
                load_capability(read_json(entry.path()), manifests, entry.path().string());
            if (capabilities.count(cap.identifier))
                bad("capability defined twice: " + cap.identifier);
            capabilities.emplace(cap.identifier, std::move(cap));
        }

        struct Entry {
            std::string key;
            std::size_t capability;
        };
        std::vector<Entry> allowed, denied;
        std::string patterns;
        for (std::size_t i = 0; i < capability_refs.size(); ++i) {
            auto it = capabilities.find(capability_refs[i]);
            if (it == capabilities.end()) bad("unknown capability: " + capability_refs[i]);
            const Capability& cap = it->second;
            std::string n = std::to_string(i);
            patterns += view_array("kWindows" + n, cap.windows);
            patterns += view_array("kWebviews" + n, cap.webviews);
            for (const auto& key : cap.allow) allowed.push_back({key, i});
            for (const auto& key : cap.deny) denied.push_back({key, i});
        }
        auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
        std::stable_sort(allowed.begin(), allowed.end(), by_key);
        std::stable_sort(denied.begin(), denied.end(), by_key);
        auto entries = [&](const std::string& name, const std::vector<Entry>& list) {
            if (list.empty())
                return "constexpr std::span<const shell::ResolvedCommand> " + name + "{};\n";
            std::string out = "constexpr shell::ResolvedCommand " + name + "[] = {\n";
            for (const auto& e : list) {
                const Capability& cap = capabilities.at(capability_refs[e.capability]);
                std::string n = std::to_string(e.capability);
                out += "    {" + quote(e.key) + ", kWindows" + n + ", kWebviews" + n + ", " +
                       (cap.local ? "true" : "false") + ", false},\n";
            }
            return out + "};\n";
        };

        std::string out =
            "// Generated by tools/embed_config.cpp from config/; do not edit.\n"
            "#include \"main/compiled_config.h\"\n\n"
            "namespace dp::app {\nnamespace {\n\n"
            "constexpr shell::WindowConfig kWindows[] = {\n" +
            windows + "};\n\n" + view_array("kCapabilities", capability_refs) +
            view_array("kBundleIcons", icons) + view_array("kAssetScope", scope) + "\n" + patterns +
            "\n" + "// " + std::to_string(allowed.size()) + " allowed and " +
            std::to_string(denied.size()) + " denied commands.\n" + entries("kAllowed", allowed) +
            entries("kDenied", denied) +
            "\nconstexpr shell::Config kConfig{\n"
            "    .product_name = " +
            quote(product) +
            ",\n"
            "    .version = " +
            quote(version) +
            ",\n"
            "    .identifier = " +
            quote(identifier) +
            ",\n"
            "    .front_end_dist = " +
            quote(dist) +
            ",\n"
            "    .windows = kWindows,\n"
            "    .csp = " +
            quote(csp) +
            ",\n"
            "    .capabilities = kCapabilities,\n"
            "    .bundle_icons = kBundleIcons,\n"
            "    .asset_protocol_scope = kAssetScope,\n"
            "    .updater = {.pubkey = " +
            quote(pubkey) + ", .require_signed_version = " + (require_signed ? "true" : "false") +
            "},\n};\n\n"
            "constexpr shell::PackageInfo kPackage{\n"
            "    .name = " +
            quote(product) +
            ",\n"
            "    .version = {" +
            std::to_string(semver.major) + ", " + std::to_string(semver.minor) + ", " +
            std::to_string(semver.patch) +
            "},\n"
            "    .authors = \"\",\n"
            "    .description = \"\",\n"
            "    .package_name = " +
            quote(package_name) +
            ",\n};\n\n"
            "}  // namespace\n\n"
            "const shell::Config& compiled_config() { return kConfig; }\n"
            "const shell::PackageInfo& compiled_package() { return kPackage; }\n"
            "shell::PermissionSet compiled_permissions() { return {kAllowed, kDenied}; }\n\n"
            "}  // namespace dp::app\n";

        std::ofstream file(argv[4], std::ios::trunc);
        file << out;
        if (!file) bad(std::string("cannot write ") + argv[4]);
    } catch (const std::exception& e) {
        std::cerr << "embed_config: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
