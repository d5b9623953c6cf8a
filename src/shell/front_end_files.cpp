/*
 * Serves the compiled-in files and hash lists from constant tables. `get` finds a path by binary
 * search and passes its stored bytes to `brotli_decode`, while the other two methods only collect
 * views into the tables.
 */
#include "shell/front_end_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace dp::shell {

std::optional<std::string> brotli_decode(std::string_view packed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::string out;
    auto* next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
    std::size_t available_in = packed.size();
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is examined, since the final call delivers bytes too. An
        // output of 150 KiB arrives as at most 64 KiB per round.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::nullopt;  // trailing bytes after the stream
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            // All the input was given at the start, so a wish for more means the stream is cut
            // short.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

std::optional<std::string> AssetSource::get(std::string_view path) const {
    auto table = files_.asset_table;
    // The binary search relies on the table being sorted by the same byte order that `<` uses
    // here.
    auto it =
        std::lower_bound(table.begin(), table.end(), path,
                         [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // The search yields the first path not below the wanted one: with "/a.js" and "/c.js", "/b.js"
    // lands on "/c.js", which the comparison rejects.
    if (it == table.end() || it->path != path) return std::nullopt;
    return brotli_decode(it->brotli);
}

std::vector<std::string_view> AssetSource::entries() const {
    std::vector<std::string_view> out;
    for (const auto& file : files_.asset_table) out.push_back(file.path);
    return out;
}

std::vector<HashSource> AssetSource::hash_sources(std::string_view page) const {
    std::vector<HashSource> out(files_.script_hash_list.begin(), files_.script_hash_list.end());
    for (const auto& entry : files_.page_hash_map) {
        // A page without an entry gets the script list alone.
        if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
    }
    return out;
}

}  // namespace dp::shell
