#pragma once
// The embedded front-end: Brotli-compressed files under their served paths and the CSP hash
// sources that go with them, all compiled in. Files are decompressed on every request, never
// cached. Thread-safe: the tables are constant and each request decodes into its own buffer.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dp::shell {

struct EmbeddedFile {
    std::string_view path;    // served path, beginning with "/"
    std::string_view brotli;  // the file's content, Brotli-compressed
};

enum class HashKind { Script, Style };

struct HashSource {
    HashKind kind;
    std::string_view text;  // "'sha256-<base64>'"
};

struct PageHashes {
    std::string_view page;
    std::span<const HashSource> hashes;
};

// References to the three compiled-in tables; nothing is copied or decompressed.
struct FrontEndFiles {
    std::span<const EmbeddedFile> asset_table;  // sorted by path
    std::span<const HashSource> script_hash_list;
    std::span<const PageHashes> page_hash_map;  // sorted by page
};

class AssetSource {
public:
    explicit AssetSource(FrontEndFiles files) : files_(files) {}

    // The plain content of the file at exactly `path`; none when the table has no such path
    // or its stored stream does not decode.
    std::optional<std::string> get(std::string_view path) const;
    std::vector<std::string_view> entries() const;
    // The script hash list followed by the page's own entries.
    std::vector<HashSource> hash_sources(std::string_view page) const;

private:
    FrontEndFiles files_;
};

// Decodes one complete Brotli stream; none when it is damaged or truncated.
std::optional<std::string> brotli_decode(std::string_view packed);

}  // namespace dp::shell
