// The URL parser on any bytes: it never crashes, and what it serializes parses again to itself.
// An input with a line feed also resolves what follows the first one against what precedes it.
// The component encoding decodes back to the bytes it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

using dp::base::Url;

// Stops the run with the input saved: a serialized address that reads as another.
void check_reparses(const Url& url) {
    auto again = Url::parse(url.href());
    if (!again || again->href() != url.href()) std::abort();
    // Reading the parts must not fail either.
    (void)url.origin();
    (void)url.pathname();
    (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (dp::base::percent_decode(dp::base::percent_encode_component(input)) != input) std::abort();
    if (auto url = Url::parse(input)) check_reparses(*url);

    auto split = input.find('\n');
    if (split == std::string_view::npos) return 0;
    auto base = Url::parse(input.substr(0, split));
    if (!base) return 0;
    if (auto url = Url::parse(input.substr(split + 1), *base)) {
        check_reparses(*url);
        // A serialized address is absolute: against a base it stands as written.
        auto against_base = Url::parse(url->href(), *base);
        if (!against_base || against_base->href() != url->href()) std::abort();
    }
    return 0;
}
