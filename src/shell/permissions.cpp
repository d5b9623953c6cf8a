/*
 * Decides whether a caller may use a command, from a list of allowing entries and a list of
 * denying ones. PermissionSet::allows searches both through any_match, which finds the entries for
 * the key by binary search and has entry_matches test the page kind and the labels. A denying
 * match overrules any allowing one, and a key without entries is refused.
 */
#include "shell/permissions.h"

#include <algorithm>

namespace dp::shell {

namespace {

bool entry_matches(const ResolvedCommand& entry, std::string_view window, std::string_view webview,
                   PageKind page) {
    if (page == PageKind::Local ? !entry.local : !entry.remote) return false;
    bool window_ok = std::any_of(entry.windows.begin(), entry.windows.end(),
                                 [&](std::string_view p) { return glob_match(p, window); });
    bool webview_ok = std::any_of(entry.webviews.begin(), entry.webviews.end(),
                                  [&](std::string_view p) { return glob_match(p, webview); });
    // One matching label is enough: an entry with window "main" and no webviews covers every
    // webview in that window. The same holds for denying entries.
    return window_ok || webview_ok;
}

bool any_match(std::span<const ResolvedCommand> list, std::string_view key, std::string_view window,
               std::string_view webview, PageKind page) {
    // The search relies on the lists being sorted by key with this same comparison; in an unsorted
    // list it could miss entries, denying ones included. Just the key of the probe entry matters.
    auto range = std::equal_range(
        list.begin(), list.end(), ResolvedCommand{key, {}, {}},
        [](const ResolvedCommand& a, const ResolvedCommand& b) { return a.key < b.key; });
    return std::any_of(range.first, range.second, [&](const ResolvedCommand& e) {
        return entry_matches(e, window, webview, page);
    });
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point for the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Lets the last "*" take one more character and retries from there. For "*ab" on
            // "aab", "b" fails against the second "a", so the star takes the first "a" and "ab"
            // matches the rest.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool PermissionSet::allows(std::string_view key, std::string_view window, std::string_view webview,
                           PageKind page) const {
    return any_match(allowed_, key, window, webview, page) &&
           !any_match(denied_, key, window, webview, page);
}

}  // namespace dp::shell
