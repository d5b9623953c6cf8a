#pragma once
// Where each webview may navigate: the maker's web player window only within the maker web
// origin, every other webview only within the program's own page origins.

#include <string_view>

#include "service/native_player.h"
#include "shell/navigation.h"

namespace dp::app {

using service::kViewerLabel;

// The navigation hook of the plugin "bundled-navigation". Main thread; takes no lock.
bool bundled_navigation_guard(const shell::NavigationRequest& request,
                              std::string_view maker_web_origin);

}  // namespace dp::app
