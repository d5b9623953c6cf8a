/*
 * Supplies the web origin from a constant; with DP_TEST_SETTINGS defined, a non-empty environment
 * variable takes its place.
 */
#include "main/maker_origin.h"

#include <cstdlib>

namespace dp::app {

namespace {
constexpr const char* kMakerWebOrigin = "https://zelto.tv";
}

std::string maker_web_origin() {
#ifdef DP_TEST_SETTINGS
    if (const char* value = std::getenv("DP_MAKER_WEB_ORIGIN"); value && *value) return value;
#endif
    return kMakerWebOrigin;
}

}  // namespace dp::app
