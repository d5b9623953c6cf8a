/*
 * Stores the recordings catalog as one JSON file and checks that a listed path still is the file
 * that was registered. Loading takes the file's text through CatalogReader into a Catalog;
 * read_catalog also keeps its last result under a mutex and shares it while the text stays the
 * same. Saving formats the whole catalog into a temporary file beside the target and renames it
 * into place. Verification compares the inode and creation time from statx with the stored
 * identity and, unless the caller vouches for the folder, requires the path to be canonical.
 */
#include "recorder/catalog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/unicode.h"

namespace dp::recorder {
namespace {

constexpr char kAppIdentifier[] = "io.zelto.desktop";
constexpr char kCatalogFileName[] = "recordings.json";
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// ---------------------------------------------------------------------------------------------
// Reading.
//
// A reader of its own rather than a general JSON parser: the catalog needs exact control over
// what is refused (repeated keys, numbers that do not fit, a byte-order mark, NUL bytes after the
// value), and a skipped value may nest to any depth, so skipping keeps a stack of closing
// brackets instead of recursing.
class CatalogReader {
public:
    explicit CatalogReader(std::string_view text) : in_(text) {}

    // On false `out` may be partly filled, so parse_catalog drops it. After the value only white
    // space may follow.
    bool read(Catalog& out) {
        if (!read_catalog(out)) return false;
        skip_space();
        return pos_ == in_.size();
    }

private:
    // A view, not a copy: the text must outlive the reader.
    std::string_view in_;
    // Never passes in_.size(); the substr calls and the subtraction in read_hex4 rely on that.
    std::size_t pos_ = 0;

    void skip_space() {
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // The next token's first byte, after white space; 0 at the end.
    char peek() {
        skip_space();
        return pos_ < in_.size() ? in_[pos_] : '\0';
    }

    bool eat(char c) {
        // peek answers 0 both at the end and for a NUL byte in the text, so the end is also tested
        // by position.
        if (peek() != c || pos_ >= in_.size()) return false;
        ++pos_;
        return true;
    }

    // Compares only the word's own bytes: "nullx" passes here, and the x is refused by whatever
    // token the caller expects next.
    bool eat_word(std::string_view word) {
        skip_space();
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // An object whose members go one by one to `member(key)`, which reads the value. Repeated keys
    // are refused when `unique` is set.
    template <class Member>
    bool read_object(bool unique, Member&& member) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        std::set<std::string, std::less<>> seen;
        do {
            std::string key;
            // After a comma another key must follow, so a trailing comma as in {"a":1,} is refused
            // here.
            if (peek() != '"' || !read_string(&key, true) || !eat(':')) return false;
            // Keys are compared after decoding, so a key spelled with escapes repeats the same key
            // spelled plainly.
            if (unique && !seen.insert(key).second) return false;
            if (!member(key)) return false;
        } while (eat(','));
        return eat('}');
    }

    // A two-element array.
    template <class First, class Second>
    bool read_pair(First&& first, Second&& second) {
        // The chain reads from left to right and stops at the first failure. A missing element
        // fails at the comma, a third one at the closing bracket.
        return eat('[') && first() && eat(',') && second() && eat(']');
    }

    // Accepts two shapes: the object that format_catalog writes and the array [folder, files]. In
    // the object `files` is required, `folder` may be absent, and other keys are passed over as
    // long as their values are well formed.
    bool read_catalog(Catalog& out) {
        if (peek() == '[') {
            return read_pair([&] { return read_folder(out.folder); },
                             [&] { return read_files(out.files); });
        }
        bool have_files = false;
        bool ok = read_object(true, [&](const std::string& key) {
            if (key == "folder") return read_folder(out.folder);
            if (key == "files") {
                have_files = true;
                return read_files(out.files);
            }
            return skip_value();
        });
        return ok && have_files;
    }

    bool read_folder(std::optional<std::string>& folder) {
        if (peek() == '"') {
            std::string text;
            if (!read_string(&text, true)) return false;
            folder = std::move(text);
            return true;
        }
        // Not a string, so only null is left as valid, and it means no folder.
        folder.reset();
        return eat_word("null");
    }

    bool read_files(std::map<std::string, FileIdentity, base::PathLess>& files) {
        // Repeated keys are let through here, because the map's PathLess, not the keys' bytes,
        // decides which paths are equal.
        return read_object(false, [&](const std::string& key) {
            FileIdentity identity;
            if (!read_identity(identity)) return false;
            // A later value for an equal path wins; the key keeps the form first read.
            // Saved catalogs list their keys in order, so the end is nearly always the place:
            // a hint there makes reading linear in the number of entries.
            if (files.empty() || files.key_comp()(std::prev(files.end())->first, key)) {
                // The greatest key so far is less than this one, so the key cannot be present yet
                // and the emplace inserts. If a sorts before b and b before c, the keys a, c, b
                // append the first two here and send b through the search below.
                files.emplace_hint(files.end(), key, identity);
            } else {
                auto [it, inserted] = files.try_emplace(key, identity);
                if (!inserted) it->second = identity;
            }
            return true;
        });
    }

    // Accepts [created, inode] or an object. The inode is required; a missing `created` leaves the
    // time unset, just as null does.
    bool read_identity(FileIdentity& out) {
        if (peek() == '[') {
            return read_pair([&] { return read_created(out.created); },
                             [&] { return read_u64(out.inode); });
        }
        bool have_inode = false;
        bool ok = read_object(true, [&](const std::string& key) {
            if (key == "created") return read_created(out.created);
            if (key == "inode") {
                have_inode = true;
                return read_u64(out.inode);
            }
            return skip_value();
        });
        return ok && have_inode;
    }

    // Reads [seconds, nanoseconds], an object with both keys, or null for no time. Unlike the
    // catalog and identity objects, this one refuses an unknown key.
    bool read_created(std::optional<FileTime>& out) {
        std::uint64_t seconds = 0;
        std::uint64_t nanos = 0;
        char c = peek();
        if (c == '[') {
            if (!read_pair([&] { return read_u64(seconds); }, [&] { return read_u64(nanos); }))
                return false;
        } else if (c == '{') {
            bool have_seconds = false;
            bool have_nanos = false;
            bool ok = read_object(true, [&](const std::string& key) {
                if (key == "secs_since_epoch") {
                    have_seconds = true;
                    return read_u64(seconds);
                }
                if (key == "nanos_since_epoch") {
                    have_nanos = true;
                    return read_u64(nanos);
                }
                return false;
            });
            if (!ok || !have_seconds || !have_nanos) return false;
        } else {
            out.reset();
            return eat_word("null");
        }
        // The nanoseconds may exceed one second as long as they fit 32 bits; whole seconds are
        // carried over. [10, 2500000000] has a carry of 2 and becomes 12 s and 500000000 ns. A
        // carry that would overflow the seconds is refused.
        if (nanos > UINT32_MAX) return false;
        std::uint64_t carry = nanos / kNanosPerSecond;
        if (seconds > UINT64_MAX - carry) return false;
        out = FileTime{seconds + carry, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
        return true;
    }

    // A non-negative integer without fraction or exponent that fits 64 bits.
    bool read_u64(std::uint64_t& out) {
        char c = peek();
        if (c < '0' || c > '9') return false;
        std::uint64_t value = 0;
        // A leading zero stands alone: for 01 only the 0 is taken, and the check after the loop
        // refuses the 1.
        if (c == '0') {
            ++pos_;
        } else {
            while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
                unsigned digit = static_cast<unsigned>(in_[pos_] - '0');
                // Tested before multiplying, so that the product cannot wrap. For
                // 18446744073709551615 the last step has value 1844674407370955161 and digit 5;
                // the limit is the same 1844674407370955161, so it passes. With a last digit of 6
                // the limit drops to 1844674407370955160 and the number is refused.
                if (value > (UINT64_MAX - digit) / 10) return false;
                value = value * 10 + digit;
                ++pos_;
            }
        }
        // Without this check 1.5 or 1e3 would be read as 1, with the rest left for the next token.
        if (pos_ < in_.size()) {
            char next = in_[pos_];
            if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E')
                return false;
        }
        out = value;
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The four hex digits after "\u".
    bool read_hex4(char32_t& out) {
        if (in_.size() - pos_ < 4) return false;
        char32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(in_[pos_ + k]);
            if (h < 0) return false;
            // Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9.
            value = (value << 4) | static_cast<char32_t>(h);
        }
        pos_ += 4;
        out = value;
        return true;
    }

    // A string starting at the current byte. `strict` asks for valid UTF-8 and paired surrogate
    // escapes (keys and the strings the catalog keeps); any string refuses raw control bytes.
    // `out` receives the decoded text when given.
    bool read_string(std::string* out, bool strict) {
        if (pos_ >= in_.size() || in_[pos_] != '"') return false;
        ++pos_;
        // Each pass takes a run of plain bytes, then handles the byte that ended it: the closing
        // quote, an escape, or an error.
        for (;;) {
            std::size_t start = pos_;
            while (pos_ < in_.size()) {
                auto c = static_cast<unsigned char>(in_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            // These three stops never fall inside a valid multi-byte sequence, so checking each run
            // on its own checks the whole string.
            std::string_view run = in_.substr(start, pos_ - start);
            if (strict && !base::is_valid_utf8(run)) return false;
            if (out) out->append(run);
            if (pos_ >= in_.size()) return false;
            char c = in_[pos_++];
            if (c == '"') return true;
            // A stop that is neither quote nor backslash is a raw control byte. A backslash as the
            // last byte of the text is refused too.
            if (c != '\\' || pos_ >= in_.size()) return false;
            char escape = in_[pos_++];
            char plain;
            switch (escape) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    char32_t cp;
                    if (!read_hex4(cp)) return false;
                    // The one caller that is not strict, skip_value, passes no `out`, so an
                    // unpaired surrogate never reaches append_utf8.
                    if (strict) {
                        // A low surrogate may only come second, and the branch below consumes it
                        // there, so one met here has no partner.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            char32_t low;
                            if (in_.substr(pos_, 2) != "\\u") return false;
                            pos_ += 2;
                            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                    }
                    if (out) base::append_utf8(*out, cp);
                    // The code point is already appended, and `plain` is not set on this path, so
                    // the push after the switch must be passed by.
                    continue;
                }
                default:
                    return false;
            }
            if (out) out->push_back(plain);
        }
    }

    // Checks the form of a JSON number without computing it, so skipped numbers may have any size
    // or precision. After a leading zero no further digit is taken: 01 stops behind the 0, and the
    // caller fails on the 1.
    bool skip_number() {
        auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
        auto digits = [&] {
            if (!digit()) return false;
            while (digit()) ++pos_;
            return true;
        };
        if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
        if (pos_ < in_.size() && in_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        return true;
    }

    // Keys inside skipped values must still be valid strings, but repeats among them are not
    // noticed.
    bool skip_key() { return peek() == '"' && read_string(nullptr, true) && eat(':'); }

    // Any well-formed value. Open containers are kept as a string of their closing brackets.
    bool skip_value() {
        // For {"a":[1]} this grows to "}]" and is emptied from the back, so the innermost
        // container has to close first.
        std::string closers;
        for (;;) {
            char c = peek();
            if (c == '{' || c == '[') {
                ++pos_;
                char closer = c == '{' ? '}' : ']';
                // An empty container is a complete value at once and goes on to the closing loop.
                // Otherwise its closer is kept and the outer loop reads its first element.
                if (!eat(closer)) {
                    closers.push_back(closer);
                    if (closer == '}' && !skip_key()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!read_string(nullptr, false)) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!skip_number()) return false;
            } else if (!eat_word("true") && !eat_word("false") && !eat_word("null")) {
                return false;
            }
            // A value is complete: close what it completes, or go on to the next element.
            for (;;) {
                // The outermost value ends here before any comma is looked at, since that comma
                // belongs to the object around it.
                if (closers.empty()) return true;
                if (eat(',')) {
                    if (closers.back() == '}' && !skip_key()) return false;
                    // Back to the outer loop, which now demands a value; that is why [1,] is
                    // refused.
                    break;
                }
                if (!eat(closers.back())) return false;
                closers.pop_back();
            }
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Writing.

bool append_json_string(std::string& out, const std::string& text) {
    // Text that is not valid UTF-8 has no JSON form. One such path makes format_catalog answer
    // none, and the whole save then fails instead of leaving that entry out.
    if (!base::is_valid_utf8(text)) return false;
    try {
        out += base::Json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

// Removes the temporary file on every way out of a save except success.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
    // The destructor of a copy would unlink the file while the original still needs it.
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    ~RemoveUnlessKept() {
        if (!kept_) ::unlink(path_.c_str());
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// Creates `dir` and its missing ancestors; an existing directory is fine.
bool create_directories(const std::string& dir) {
    // Tries the directory itself first and climbs only when a parent is missing. For a/b/c with
    // just a present, c fails with ENOENT, the recursion creates b, and c is then tried again.
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    if (errno == ENOENT) {
        auto parent = base::parent_path(dir);
        if (parent && !parent->empty() && create_directories(*parent) &&
            ::mkdir(dir.c_str(), 0777) == 0)
            return true;
    }
    // mkdir also fails on a path that exists, even one another process has just made; this tells a
    // directory from a file in its place.
    return base::is_directory(dir);
}

// Makes a finished rename durable too. Best effort: the new catalog is already in place, so a
// failure here must not report the save as failed.
void flush_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    base::UniqueFd owner(fd);
    (void)base::full_flush(fd);
}

// The home directory that the user database lists for the real user id. catalog_path_from asks for
// it only when HOME is unset or empty.
std::optional<std::string> account_home_directory() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it knows no limit; 16384 is then the starting size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles until it has reached 1 MiB, six
        // doublings from 16384, and after that the error gives none.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
            return std::nullopt;
        // Copied, because pw_dir points into `buffer`, which ends with this function.
        return std::string(found->pw_dir);
    }
}

// The whole text of the catalog file; none when there is no file.
Result<std::optional<std::string>> read_catalog_text(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as no catalog. Any other error is reported, so that a catalog
        // that cannot be opened is not taken for an empty one.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(kCatalogOpenFailed);
    }
    base::UniqueFd file(fd);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal came before any byte was read, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            return fail(kCatalogUnreadable);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
}

// The catalog that read_catalog parsed last, with the text it came from. last_read_mutex
// guards last_read.
struct LastRead {
    std::string path;
    std::string text;
    // Const and shared, so a caller may go on using it after a later read has replaced it here.
    std::shared_ptr<const Catalog> catalog;
};
std::mutex last_read_mutex;
LastRead last_read;

std::optional<struct statx> statx_of(int dirfd, const char* path, int flags) {
    struct statx stx {};
    // The mask is only a request: a filesystem without birth times leaves STATX_BTIME out of
    // stx_mask, which file_identity_of checks.
    if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME,
                &stx) != 0)
        return std::nullopt;
    return stx;
}

// A non-empty regular file (not a link) with the stored inode and creation time.
bool is_registered_file(const FileIdentity& stored, const struct statx& metadata) {
    if (!S_ISREG(metadata.stx_mode) || metadata.stx_size == 0) return false;
    FileIdentity current = file_identity_of(metadata);
    // The times must agree in being absent too: an identity stored without one does not match a
    // file that now reports one.
    return current.inode == stored.inode && current.created == stored.created;
}

}  // namespace

// XDG_DATA_HOME counts only as an absolute path; otherwise the data directory lies below HOME, or
// below the account's home when HOME is unset or empty. With HOME=/home/a and a relative
// XDG_DATA_HOME it is /home/a/.local/share. The lookup comes in as a function, so it runs only
// when needed.
Result<std::string> catalog_path_from(const char* xdg_data_home, const char* home,
                                      std::optional<std::string> (*account_home)()) {
    std::string data_dir;
    if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
        data_dir = xdg_data_home;
    } else {
        std::string home_dir;
        if (home != nullptr && home[0] != '\0') {
            home_dir = home;
        } else if (auto account = account_home(); account && !account->empty()) {
            home_dir = std::move(*account);
        } else {
            return fail(kCatalogLocateFailed);
        }
        data_dir = base::join_path(home_dir, ".local/share");
    }
    return base::join_path(base::join_path(data_dir, kAppIdentifier), kCatalogFileName);
}

Result<std::string> catalog_path() {
    return catalog_path_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
                             &account_home_directory);
}

Result<Catalog> parse_catalog(std::string_view text) {
    Catalog catalog;
    if (!CatalogReader(text).read(catalog)) return fail(kCatalogUnreadable);
    return catalog;
}

// The keys have a fixed order and the files follow the map's order, so equal catalogs give equal
// text and read_files can append entry after entry. Answers none when the folder or a path cannot
// be written as JSON.
std::optional<std::string> format_catalog(const Catalog& catalog) {
    std::string out = "{\"folder\":";
    if (catalog.folder) {
        if (!append_json_string(out, *catalog.folder)) return std::nullopt;
    } else {
        out += "null";
    }
    out += ",\"files\":{";
    bool first = true;
    for (const auto& [path, identity] : catalog.files) {
        if (!first) out += ',';
        first = false;
        if (!append_json_string(out, path)) return std::nullopt;
        out += ":{\"created\":";
        if (identity.created) {
            out += "{\"secs_since_epoch\":";
            out += std::to_string(identity.created->seconds);
            out += ",\"nanos_since_epoch\":";
            out += std::to_string(identity.created->nanoseconds);
            out += '}';
        } else {
            out += "null";
        }
        out += ",\"inode\":";
        out += std::to_string(identity.inode);
        out += '}';
    }
    out += "}}";
    return out;
}

// Parses afresh on each call and gives the caller a Catalog of its own to change. A missing file
// is an empty catalog.
Result<Catalog> load_catalog(const std::string& path) {
    auto text = read_catalog_text(path);
    if (!text) return text.failure();
    if (!*text) return Catalog{};
    return parse_catalog(**text);
}

// Reads the file on each call and saves only the parsing, so a change made by another process is
// noticed without relying on file times. A missing file gives an empty catalog and leaves
// last_read alone.
Result<std::shared_ptr<const Catalog>> read_catalog(const std::string& path) {
    auto text = read_catalog_text(path);
    if (!text) return text.failure();
    if (!*text) return std::make_shared<const Catalog>();
    {
        // Parsing stays outside the lock, so a long catalog does not hold up other readers. Two
        // threads that meet a new text may both parse it; the one that stores last is remembered.
        std::lock_guard lock(last_read_mutex);
        if (last_read.catalog && last_read.path == path && last_read.text == **text) {
            return last_read.catalog;
        }
    }
    auto parsed = parse_catalog(**text);
    // A text that cannot be parsed leaves last_read as it was.
    if (!parsed) return parsed.failure();
    auto catalog = std::make_shared<const Catalog>(std::move(*parsed));
    std::lock_guard lock(last_read_mutex);
    last_read = LastRead{path, std::move(**text), catalog};
    return catalog;
}

// Replaces the catalog as a whole: a reader opens either the old file or the new one, and a
// failure up to and including the rename leaves the old one in place.
Status save_catalog(const std::string& path, const Catalog& catalog) {
    auto parent = base::parent_path(path);
    if (!parent) return fail(kCatalogInvalidDirectory);
    // A bare file name lives in the current directory.
    std::string dir = parent->empty() ? std::string(".") : *parent;
    if (!create_directories(dir)) return fail(kCatalogCreateDirectoryFailed);

    // Made in the target's own directory, because rename cannot move a file to another filesystem.
    auto created = base::create_temp_file(dir, 0600);
    if (!std::holds_alternative<base::TempFile>(created)) return fail(kCatalogSaveFailed);
    auto& temp = std::get<base::TempFile>(created);
    RemoveUnlessKept cleanup(temp.path);

    auto text = format_catalog(catalog);
    if (!text || base::write_all(temp.fd.get(), *text) != 0) return fail(kCatalogWriteFailed);
    // Must come before the rename: otherwise a crash could leave the catalog's name on a file
    // whose contents never reached the disk.
    if (base::full_flush(temp.fd.get()) != 0) return fail(kCatalogFlushFailed);
    if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(kCatalogRenameFailed);
    // The rename has used up the temporary name, so there is nothing left for the destructor to
    // remove.
    cleanup.keep();
    flush_directory(dir);
    return success();
}

std::optional<struct statx> file_metadata(int fd) {
    // AT_EMPTY_PATH makes statx describe the open descriptor itself, whatever has happened to its
    // name since.
    return statx_of(fd, "", AT_EMPTY_PATH);
}

std::optional<struct statx> path_metadata(const std::string& path) {
    // The call would stop at a NUL and describe another file.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // A link is described itself instead of its target, so is_registered_file refuses it.
    return statx_of(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

FileIdentity file_identity_of(const struct statx& metadata) {
    FileIdentity identity;
    identity.inode = metadata.stx_ino;
    // A birth time before the epoch cannot be stored and counts as not reported, on both the
    // registering and the verifying side.
    if ((metadata.stx_mask & STATX_BTIME) != 0 && metadata.stx_btime.tv_sec >= 0 &&
        metadata.stx_btime.tv_nsec < kNanosPerSecond) {
        identity.created = FileTime{static_cast<std::uint64_t>(metadata.stx_btime.tv_sec),
                                    metadata.stx_btime.tv_nsec};
    }
    return identity;
}

std::optional<struct statx> verified_metadata(const FileIdentity& stored, const std::string& path,
                                              bool parent_is_canonical) {
    auto metadata = path_metadata(path);
    if (!metadata || !is_registered_file(stored, *metadata)) return std::nullopt;
    // Below a canonical parent, a regular file (not a link) is its own canonical form.
    if (parent_is_canonical) return metadata;
    // The inode matches, but the path may still lead through a linked directory. If /a/link points
    // to /a/real, the file /a/link/x.ts has the canonical form /a/real/x.ts and is refused under
    // the first name.
    auto canonical = base::canonical_path(path);
    if (!canonical || !base::paths_equal(*canonical, path)) return std::nullopt;
    return metadata;
}

std::optional<struct statx> verified_metadata_at(const FileIdentity& stored, int folder_fd,
                                                 const std::string& name) {
    // A slash would let the name lead out of the folder, and a NUL would cut it short. A single
    // name is looked up in the folder that folder_fd holds open, even if that folder has been
    // renamed.
    if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    auto metadata = statx_of(folder_fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!metadata || !is_registered_file(stored, *metadata)) return std::nullopt;
    return metadata;
}

bool verify_file_identity(const FileIdentity& stored, const std::string& path) {
    // Nothing is known about the parent here, so the canonical form is checked as well.
    return verified_metadata(stored, path, false).has_value();
}

}  // namespace dp::recorder
