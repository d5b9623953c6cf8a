#pragma once
// The resolved permission set: which of the shell's own operations (and its plugins') a page
// may call, by window label, webview label and kind of page. Derived from the capabilities at
// build time; nothing is resolved at run time. Immutable; any thread.

#include <span>
#include <string_view>

namespace dp::shell {

enum class PageKind { Local, Remote };

struct ResolvedCommand {
    std::string_view key;                        // "<group>:<command>", e.g. "window:title"
    std::span<const std::string_view> windows;   // glob patterns of window labels
    std::span<const std::string_view> webviews;  // glob patterns of webview labels
    bool local = true;                           // answers the program's own pages
    bool remote = false;                         // answers remote pages
};

class PermissionSet {
public:
    PermissionSet() = default;
    // Both lists sorted by key.
    PermissionSet(std::span<const ResolvedCommand> allowed, std::span<const ResolvedCommand> denied)
        : allowed_(allowed), denied_(denied) {}

    // True when an allowing entry matches the caller and no denying entry does.
    bool allows(std::string_view key, std::string_view window, std::string_view webview,
                PageKind page) const;

private:
    std::span<const ResolvedCommand> allowed_;
    std::span<const ResolvedCommand> denied_;
};

// Shell-style glob: "*" any run of characters, "?" one character, everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace dp::shell
