// The catalog reader on any bytes. What it refuses, it refuses with the one unreadable-catalog
// sentence. What it accepts, the writer writes, and the reader reads that back to the same
// catalog, with the same key forms, which the writer then writes byte for byte as before.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/catalog.h"

namespace {

namespace rec = dp::recorder;

std::vector<std::string> keys_of(const rec::Catalog& catalog) {
    std::vector<std::string> keys;
    for (const auto& entry : catalog.files) keys.push_back(entry.first);
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto read = rec::parse_catalog(input);
    if (!read.ok()) {
        if (read.error() != rec::kCatalogUnreadable) std::abort();
        return 0;
    }
    auto written = rec::format_catalog(*read);
    if (!written) std::abort();
    auto back = rec::parse_catalog(*written);
    if (!back.ok() || !(*back == *read) || keys_of(*back) != keys_of(*read)) std::abort();
    auto again = rec::format_catalog(*back);
    if (!again || *again != *written) std::abort();
    return 0;
}
