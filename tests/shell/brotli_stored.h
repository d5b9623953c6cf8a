#pragma once
// Builds valid Brotli streams out of uncompressed meta-blocks, so tests can make asset tables
// without linking the encoder.

#include <string>
#include <string_view>

namespace dp::test {

inline std::string brotli_stored(std::string_view data) {
    std::string out;
    bool first = true;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t n = std::min<std::size_t>(65536, data.size() - pos);
        // Bits, least significant first: [WBITS=0 on the first block] ISLAST=0, MNIBBLES=4
        // (00), MLEN-1 in 16 bits, ISUNCOMPRESSED=1, then zero padding to the byte boundary.
        unsigned long bits = 0;
        int count = 0;
        auto put = [&](unsigned long value, int width) {
            bits |= value << count;
            count += width;
        };
        if (first) put(0, 1);
        put(0, 1);
        put(0, 2);
        put(n - 1, 16);
        put(1, 1);
        for (int i = 0; i < count; i += 8) out.push_back(static_cast<char>((bits >> i) & 0xff));
        out.append(data.substr(pos, n));
        pos += n;
        first = false;
    }
    // ISLAST=1, ISLASTEMPTY=1 (with WBITS=0 first when the stream is empty).
    out.push_back(first ? static_cast<char>(0x06) : static_cast<char>(0x03));
    return out;
}

}  // namespace dp::test
