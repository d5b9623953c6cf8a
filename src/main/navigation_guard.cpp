#include "main/navigation_guard.h"

namespace dp::app {

bool bundled_navigation_guard(const shell::NavigationRequest& request,
                              std::string_view maker_web_origin) {
    if (request.webview_label == kViewerLabel) return request.origin() == maker_web_origin;
    if (!request.host) return false;
    for (const auto& own : shell::own_page_origins()) {
        if (request.scheme == own.scheme && *request.host == own.host) return true;
    }
    return false;
}

}  // namespace dp::app
