#pragma once
// The maker web origin, which window "native-viewer" shows and may not leave. Builds made for
// tests and the demo take it from DP_MAKER_WEB_ORIGIN when that is set.

#include <string>

namespace dp::app {

std::string maker_web_origin();

}  // namespace dp::app
