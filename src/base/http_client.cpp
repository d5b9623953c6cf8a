/*
 * Runs GET requests over libcurl's multi interface, on the thread that asks. Each hop takes a lane
 * from the client's pool, attaches an easy handle to it and is pumped until the final head is in;
 * the response then keeps that transfer and pumps it again for each body piece. Callbacks run
 * inside curl calls made by the requesting thread and store what they see in the transfer, so its
 * fields need no lock. Only the pool, the proxy hook and the wake targets are shared between
 * threads, each under its own mutex. Releasing a transfer detaches it before its lane returns to
 * the pool.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/unicode.h"

namespace dp::base {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond any sane chain; a rule that always follows must still end.
constexpr int kMaxHops = 32;
// Idle connection caches kept per client; more are made when requests run side by side.
constexpr std::size_t kMaxIdleLanes = 4;
// Needed beside the extra CA file: CURLOPT_CAINFO replaces the default bundle, so this directory
// supplies the public roots.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
// Largest body piece handed out; curl delivers at most CURL_MAX_WRITE_SIZE at a time, so a piece
// never has to be cut.
constexpr std::size_t kPieceBytes = 65'536;
static_assert(CURL_MAX_WRITE_SIZE <= kPieceBytes);

bool curl_ready() {
    // The static makes the global setup run once, even when threads race here; a failure is
    // remembered for the life of the process.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

std::mutex proxy_mutex;
std::shared_ptr<const ProxyResolver> proxy_resolver;  // guarded by proxy_mutex

// Copies the pointer under the lock and lets the caller run the resolver without it. A resolver
// that blocks therefore holds up nobody else, and replacing the hook meanwhile cannot destroy the
// one still running.
std::shared_ptr<const ProxyResolver> current_proxy_resolver() {
    std::lock_guard lock(proxy_mutex);
    return proxy_resolver;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

// Target of the wakers an Interrupt calls from other threads. The multi handle is cleared under
// the mutex before it is destroyed, so a late waker never touches a freed handle.
struct WakeTarget {
    std::mutex mutex;
    CURLM* multi = nullptr;  // guarded by mutex

    void wake() {
        // Held across the wakeup call, so Lane::reset() cannot clear and destroy the handle
        // between the test and its use.
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
};

// A multi handle with its connection cache; one request uses it at a time.
class Lane {
public:
    Lane() = default;
    // Answers an empty lane when curl gives no handle; callers must test it before use.
    static Lane make() {
        Lane lane;
        CURLM* multi = curl_multi_init();
        if (!multi) return lane;
        lane.target_ = std::make_shared<WakeTarget>();
        lane.target_->multi = multi;
        return lane;
    }
    // Moves the shared target rather than the handle, so wakers that captured the target still
    // reach the same lane. The source is left empty and its destructor does nothing.
    Lane(Lane&& other) noexcept : target_(std::move(other.target_)) {}
    Lane& operator=(Lane&& other) noexcept {
        if (this != &other) {
            reset();
            target_ = std::move(other.target_);
        }
        return *this;
    }
    ~Lane() { reset(); }

    CURLM* multi() const { return target_ ? target_->multi : nullptr; }
    const std::shared_ptr<WakeTarget>& target() const { return target_; }
    explicit operator bool() const { return multi() != nullptr; }

private:
    void reset() {
        if (!target_) return;
        CURLM* multi;
        {
            std::lock_guard lock(target_->mutex);
            // After this exchange a late waker finds null. The target itself lives on for as long
            // as a waker still shares it, and cleanup can run without the lock.
            multi = std::exchange(target_->multi, nullptr);
        }
        if (multi) curl_multi_cleanup(multi);
        target_.reset();
    }
    std::shared_ptr<WakeTarget> target_;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The scheme of an absolute address in lower case, or empty when it does not parse.
std::string scheme_of(const std::string& url) {
    UrlPtr handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
    // Frees curl's string only after the returned std::string has been built from it.
    CurlText owned(scheme);
    return scheme;
}

// `location` resolved against `base`, or empty when it does not resolve to an absolute address.
std::string resolve_location(const std::string& base, const std::string& location) {
    UrlPtr handle(curl_url());
    if (!handle) return {};
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    // Setting a second URL on the same handle resolves it against the first: with a base path of
    // /x/y, the location z gives /x/z. An absolute location simply replaces the base.
    if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) {
        return {};
    }
    char* out = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return {};
    CurlText owned(out);
    return out;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int poll_timeout_ms(Clock::time_point now, std::optional<Clock::time_point> until) {
    // Without a deadline the loop still wakes now and then; waking costs nothing.
    if (!until) return 60'000;
    if (*until <= now) return 0;
    // Rounded up, because 0.4 ms left would otherwise become 0 and the loop would spin until the
    // deadline passed. The cap also keeps the value within int.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
    // Empty means no deadline, but std::optional orders empty before every value, so a plain
    // std::min would let "none" win.
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

void set_proxy_resolver(ProxyResolver resolver) {
    // An empty function is stored as a null pointer, which is what start_transfer() tests to leave
    // curl's own proxy choice in place.
    auto shared = resolver ? std::make_shared<const ProxyResolver>(std::move(resolver)) : nullptr;
    std::lock_guard lock(proxy_mutex);
    proxy_resolver = std::move(shared);
}

struct HttpClient::Core {
    HttpClientSettings settings;
    std::string extra_ca_file;  // test builds only; empty otherwise

    std::mutex mutex;
    std::vector<Lane> idle;  // guarded by mutex

    // Takes the lane returned last. A new one is made outside the lock and may be empty if curl
    // fails.
    Lane take_lane() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Lane lane = std::move(idle.back());
                idle.pop_back();
                return lane;
            }
        }
        return Lane::make();
    }

    void give_lane(Lane lane) {
        if (!lane) return;
        std::lock_guard lock(mutex);
        // With four lanes already idle, a further one is destroyed, and its cached connections go
        // with it.
        if (idle.size() < kMaxIdleLanes) idle.push_back(std::move(lane));
    }
};

// One request on the wire: the easy handle on its lane, and what the callbacks gathered.
struct HttpResponse::Transfer {
    // Keeps the pool and settings alive when a response outlives its client.
    std::shared_ptr<HttpClient::Core> core;
    Lane lane;
    // curl does not copy this list, so it must live until the easy handle is gone.
    SlistPtr headers;
    EasyPtr easy;
    bool attached = false;
    std::string url;
    std::optional<Clock::time_point> total_deadline;

    // Filled by the callbacks during curl_multi_perform.
    std::optional<Clock::time_point> sent_at;
    bool head_done = false;
    long status = 0;
    std::string location;
    std::string piece;  // body bytes not yet handed out
    bool paused = false;
    bool finished = false;
    CURLcode result = CURLE_OK;

    // Kept after the head.
    std::optional<std::uint64_t> content_length;
    std::string handed;              // the piece last handed out
    std::optional<BodyRead> ending;  // end or failure, answered again on later reads

    Transfer() = default;
    // curl holds this object's address as callback data, so it must stay in place; owners move the
    // unique_ptr instead.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { release(); }

    // Detaches the request from its lane; unless its body was read to the end, curl closes the
    // connection. The lane goes back to the client.
    void release() {
        // The order matters: the handle leaves the multi before it is freed, and both happen
        // before the lane returns to the pool, where another thread may take it at once. A second
        // call finds nothing attached and an empty lane, so the destructor may follow an explicit
        // release.
        if (attached) {
            curl_multi_remove_handle(lane.multi(), easy.get());
            attached = false;
        }
        easy.reset();
        headers.reset();
        if (lane && core) core->give_lane(std::move(lane));
    }

    // curl calls this once per complete header line. A status line starts a new head and drops the
    // Location of the one before; a blank line ends the head. If Location is repeated, the last
    // one wins. Returning anything but the full length would make curl abort the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            self->location.clear();
        } else if (trim_ascii_white_space(line).empty()) {
            long code = 0;
            curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &code);
            // An informational head (100 Continue) is followed by the real one.
            if (code >= 200) {
                self->status = code;
                self->head_done = true;
            }
        } else if (auto colon = line.find(':');
                   colon != std::string_view::npos &&
                   equals_ignoring_case(line.substr(0, colon), "location")) {
            self->location = std::string(trim_ascii_white_space(line.substr(colon + 1)));
        }
        return length;
    }

    // Bounds a piece: once it would grow past kPieceBytes, curl keeps the data and stops
    // reading until the piece has been handed out (resume()).
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        // An empty piece accepts whatever comes, so progress is certain. With 16,384-byte
        // deliveries, four fill the piece to exactly 65,536; the fifth would make 81,920, so curl
        // is paused and delivers those same bytes again later.
        if (!self->piece.empty() && self->piece.size() + length > kPieceBytes) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->piece.append(data, length);
        return length;
    }

    // Lets curl deliver what it kept while paused; it lands in the (now empty) piece.
    void resume() {
        if (!paused || !attached) return;
        // Cleared before the call, since curl may run on_body() inside curl_easy_pause() and pause
        // again; clearing it afterwards would lose that new pause and the body would stall.
        paused = false;
        if (curl_easy_pause(easy.get(), CURLPAUSE_CONT) != CURLE_OK) {
            finished = true;
            result = CURLE_RECV_ERROR;
        }
    }

    // curl calls this once the connection stands and just before the request goes out. The head's
    // read limit counts from here, so connecting is not charged to it.
    static int on_prerequest(void* user, char*, char*, int, int) {
        static_cast<Transfer*>(user)->sent_at = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    enum class Wait { ready, interrupted, timed_out };

    // Drives the transfer until `ready()` holds or curl has finished it. The interrupt is looked
    // at first on every wake-up, so it beats data or an end that arrived at the same moment.
    // `limit` answers the current read deadline (it may appear once the request is sent).
    template <class Ready, class Limit>
    Wait pump(const Interrupt& interrupt, Ready ready, Limit limit) {
        // The waker captures the shared target, not the transfer, so a call that comes late
        // touches nothing already freed.
        auto subscription = interrupt.subscribe([target = lane.target()] { target->wake(); });
        for (;;) {
            if (interrupt.fired()) return Wait::interrupted;
            // Looked at before any network work: bytes may already be buffered from the head's
            // arrival or from resume(). A finished transfer also answers ready, so callers must
            // check what they actually got.
            if (ready() || finished) return Wait::ready;
            int running = 0;
            if (curl_multi_perform(lane.multi(), &running) != CURLM_OK) {
                finished = true;
                result = CURLE_FAILED_INIT;
                return Wait::ready;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(lane.multi(), &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
                    finished = true;
                    result = message->data.result;
                }
            }
            // Checked again before the deadline, so data that arrived in this round counts even if
            // the limit has just passed.
            if (ready() || finished) return Wait::ready;
            auto now = Clock::now();
            auto read_deadline = earliest(limit(), total_deadline);
            if (read_deadline && now >= *read_deadline) return Wait::timed_out;
            // The interrupt's deadline only shortens the sleep. When it is the one that passes,
            // the loop goes round to fired() instead of answering timed_out.
            auto wake_at = earliest(read_deadline, interrupt.deadline());
            curl_multi_poll(lane.multi(), nullptr, 0, poll_timeout_ms(now, wake_at), nullptr);
        }
    }
};

namespace {

using Transfer = HttpResponse::Transfer;

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HttpHeader& h) { return equals_ignoring_case(h.name, name); });
}

// Sets up one GET for `url` on a lane of the client and hands it to curl.
std::unique_ptr<Transfer> start_transfer(const std::shared_ptr<HttpClient::Core>& core,
                                         const std::string& url,
                                         const std::vector<HttpHeader>& extra,
                                         std::optional<Clock::time_point> total_deadline,
                                         const Interrupt& interrupt) {
    const HttpClientSettings& settings = core->settings;
    auto t = std::make_unique<Transfer>();
    t->core = core;
    t->url = url;
    t->total_deadline = total_deadline;
    // From here on, every early return destroys the transfer, whose release() gives the lane back.
    t->lane = core->take_lane();
    if (!t->lane) return nullptr;
    t->easy.reset(curl_easy_init());
    if (!t->easy) return nullptr;

    std::vector<HttpHeader> all = settings.headers;
    all.insert(all.end(), extra.begin(), extra.end());
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(t->headers.get(), line.c_str());
        if (!grown) return false;
        // Appending to a list returns its unchanged head, so ownership is taken only on the first
        // append; resetting to the same pointer would free the list in use. On failure the old
        // list stays owned.
        if (!t->headers) t->headers.reset(grown);
        return true;
    };
    for (const auto& h : all) {
        // "Name;" is curl's way to send a header with an empty value.
        if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return nullptr;
    }
    // A name with nothing after the colon tells curl to leave out its own default header.
    if (!has_header(all, "Accept") && !add("Accept:")) return nullptr;

    CURL* e = t->easy.get();
    // At least 1 ms, because curl reads 0 as "use the default timeout", not as "no time".
    const long connect_ms =
        static_cast<long>(std::max<long long>(1, settings.connect_limit.count()));
    // The chain stops at the first option curl refuses, and the request is then given up.
    // Redirects stay off because HttpClient::get() decides each hop. Suppressing CONNECT headers
    // keeps a proxy's 200 for the tunnel away from on_header(), which would take it for the
    // response head. NOSIGNAL keeps curl from using signals, which do not mix with threads.
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR,
                               settings.https_only ? "https" : "http,https") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get()) == CURLE_OK;
    if (ok && !core->extra_ca_file.empty()) {
        ok = curl_easy_setopt(e, CURLOPT_CAINFO, core->extra_ca_file.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CAPATH, kSystemCaPath) == CURLE_OK;
    }
    if (ok) {
        if (auto resolver = current_proxy_resolver()) {
            if (auto proxy = (*resolver)(url, interrupt)) {
                // An empty string turns proxies off even when the environment names one, whereas
                // leaving the option unset lets curl consult the environment.
                const char* value = *proxy == "direct://" ? "" : proxy->c_str();
                ok = curl_easy_setopt(e, CURLOPT_PROXY, value) == CURLE_OK;
            }
        }
    }
    if (!ok) return nullptr;
    if (curl_multi_add_handle(t->lane.multi(), e) != CURLM_OK) return nullptr;
    // Set only after a successful add, so release() never removes a handle that was not added.
    t->attached = true;
    return t;
}

}  // namespace

// The members are defined here because Transfer is complete only in this file. A moved-from
// response holds no transfer, so its accessors must not be called.
HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const {
    return transfer_->status;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    return transfer_->content_length;
}

const std::string& HttpResponse::final_url() const {
    return transfer_->url;
}

BodyRead HttpResponse::next_piece(const Interrupt& interrupt) {
    Transfer& t = *transfer_;
    if (t.ending) return *t.ending;
    t.handed.clear();
    // Records the ending for later calls, drops bytes not handed out and releases the transfer at
    // once, rather than when the response is destroyed.
    auto finish = [&](BodyRead ending) {
        t.ending = ending;
        t.piece.clear();
        t.release();
        return ending;
    };
    // The read limit starts afresh with each call, so time the caller spends on a piece is not
    // counted; the total deadline still runs.
    const auto wait_start = Clock::now();
    auto wait = t.pump(
        interrupt, [&] { return !t.piece.empty(); },
        [&]() -> std::optional<Clock::time_point> {
            if (!t.core->settings.read_limit) return std::nullopt;
            return wait_start + *t.core->settings.read_limit;
        });
    switch (wait) {
        case Transfer::Wait::interrupted:
            return finish({BodyRead::Kind::failed, {}, HttpFailure::interrupted});
        case Transfer::Wait::timed_out:
            return finish({BodyRead::Kind::failed, {}, HttpFailure::read_stalled});
        case Transfer::Wait::ready:
            break;
    }
    // Buffered bytes go out first even if the transfer has already finished or failed; the next
    // call reports the ending. The swap must precede resume(), which may fill the piece again
    // while the caller's view points into the handed string.
    if (!t.piece.empty()) {
        std::swap(t.piece, t.handed);
        t.resume();
        return {BodyRead::Kind::piece, t.handed, HttpFailure::no_head};
    }
    if (t.result == CURLE_OK) return finish({BodyRead::Kind::end, {}, HttpFailure::no_head});
    return finish({BodyRead::Kind::failed, {}, HttpFailure::read_failed});
}

HttpClient::HttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::optional<HttpClient> HttpClient::create(HttpClientSettings settings) {
    if (!curl_ready()) return std::nullopt;
    auto core = std::make_shared<Core>();
    core->settings = std::move(settings);
#ifdef DP_TEST_SETTINGS
    if (const char* file = std::getenv(kTestCaFileVariable); file && *file) {
        core->extra_ca_file = file;
    }
#endif
    // Made up front so that a failure shows here; it then becomes the pool's first lane.
    Lane lane = Lane::make();
    if (!lane) return std::nullopt;
    core->give_lane(std::move(lane));
    return HttpClient(std::move(core));
}

HttpResult HttpClient::get(const std::string& url, const std::vector<HttpHeader>& headers,
                           const Interrupt& interrupt) {
    const HttpClientSettings& settings = core_->settings;
    std::optional<Clock::time_point> total_deadline;
    // Fixed once, so all hops and the later body reads share one budget.
    if (settings.total_limit) total_deadline = Clock::now() + *settings.total_limit;

    std::vector<std::string> earlier;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        if (interrupt.fired()) return HttpFailure::interrupted;
        const std::string scheme = scheme_of(current);
        // An address that does not parse has an empty scheme and is refused here too.
        if (scheme != "https" && (settings.https_only || scheme != "http")) {
            return HttpFailure::no_head;
        }
        auto t = start_transfer(core_, current, headers, total_deadline, interrupt);
        if (!t) return HttpFailure::no_head;
        auto wait = t->pump(
            interrupt, [&] { return t->head_done; },
            [&]() -> std::optional<Clock::time_point> {
                // No read deadline exists until the request is sent; until then the connect and
                // total limits apply.
                if (!settings.read_limit || !t->sent_at) return std::nullopt;
                return *t->sent_at + *settings.read_limit;
            });
        if (wait == Transfer::Wait::interrupted) return HttpFailure::interrupted;
        if (wait == Transfer::Wait::timed_out || !t->head_done) return HttpFailure::no_head;

        if (is_redirect(t->status) && !t->location.empty() && settings.redirect_rule) {
            std::string target = resolve_location(current, t->location);
            if (!target.empty()) {
                // Added before the rule is asked, so the rule sees the redirecting address as the
                // last entry.
                earlier.push_back(current);
                if (settings.redirect_rule(target, earlier) == RedirectAction::follow) {
                    // The hop count starts at 0, so the 32nd request has hop 31 and following its
                    // redirect fails. The rule is asked first, so a stop there still returns the
                    // response.
                    if (hop + 1 >= kMaxHops) return HttpFailure::no_head;
                    current = std::move(target);
                    // Leaving the iteration destroys the transfer, which puts its lane back in the
                    // pool before the next hop takes one.
                    continue;
                }
            }
        }
        // curl reports -1 when the length is unknown, which leaves content_length empty; a
        // declared 0 is kept.
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length >= 0) {
            t->content_length = static_cast<std::uint64_t>(length);
        }
        // Body bytes that arrived along with the head are still in the piece and go out on the
        // first read.
        return HttpResponse(std::move(t));
    }
}

}  // namespace dp::base
