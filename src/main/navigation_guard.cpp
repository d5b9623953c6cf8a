/*
 * Decides a navigation by the webview's label: the viewer's origin must equal the given one
 * exactly, other webviews go to the shell's own-origin check.
 */
#include "main/navigation_guard.h"

namespace dp::app {

bool bundled_navigation_guard(const shell::NavigationRequest& request,
                              std::string_view maker_web_origin) {
    if (request.webview_label == kViewerLabel) return request.origin == maker_web_origin;
    return shell::is_own_origin(request);
}

}  // namespace dp::app
