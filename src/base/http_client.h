#pragma once
// HTTPS client on libcurl for every request of the core. HTTP/1.1 only, no content encoding
// offered, no cookies, no user agent; proxies from the environment or the process-wide proxy
// hook; certificates checked against the system's public roots. Redirects are never followed by
// libcurl: the client's redirect rule is asked at every hop. Bodies are pulled piece by piece and
// never collected. Every wait can be cut short at once by an Interrupt.
// The client reports failures as kinds; callers choose their own sentences.
//
// Threads: an HttpClient may be shared by several threads and run requests side by side (each
// request takes a connection cache of its own from the client's pool, so requests that follow
// one another reuse connections). One HttpResponse is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/interrupt.h"

namespace dp::base {

// Names the file of an extra trusted certificate authority (PEM). Read only by builds made with
// test settings, where the fake servers of the tests and the demo use it; a release build ignores
// it.
inline constexpr const char* kTestCaFileVariable = "DP_TEST_CA_FILE";

enum class RedirectAction { follow, stop };

// Asked for every redirect response (301, 302, 303, 307, 308) whose Location resolves to an
// absolute address: `target` is that address, `earlier` the addresses already requested in this
// chain, the first request's first. On `stop` the redirect response is the response.
using RedirectRule = std::function<RedirectAction(const std::string& target,
                                                  const std::vector<std::string>& earlier)>;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpClientSettings {
    // Time to establish a connection: name lookup, TCP, TLS and a proxy tunnel.
    std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
    // The response head must arrive within this time of sending the request, and each further
    // piece of the body within this time of the previous one. None: no such limit.
    std::optional<std::chrono::milliseconds> read_limit;
    // Limit for the whole request, redirects and body included. None: no such limit.
    std::optional<std::chrono::milliseconds> total_limit;
    // Empty: redirects are never followed.
    RedirectRule redirect_rule;
    // Refuses any address, first or redirect target, whose scheme is not https.
    bool https_only = false;
    // The only headers sent besides Host (and those of a request): libcurl's own "Accept: */*"
    // is sent only when listed here.
    std::vector<HttpHeader> headers;
};

enum class HttpFailure {
    no_head,       // no response head: name, connection, TLS, time limit, refused address...
    read_failed,   // the body broke off: connection closed early, bad framing
    read_stalled,  // the read or total limit passed while waiting for the body
    interrupted,   // the interrupt fired; request and connection were dropped
};

// Answers the proxy for a request address: empty optional to keep libcurl's own choice (the
// proxy environment variables), "" or "direct://" for a direct connection, or a proxy URL such
// as "http://proxy:3128" or "socks5://host:1080". Called for every request and redirect hop, on
// the requesting thread, with the request's interrupt; it may block, but should give up (and
// answer none) once the interrupt fires, since the request is then dropped.
using ProxyResolver =
    std::function<std::optional<std::string>(const std::string& url, const Interrupt& interrupt)>;

// Installs the process-wide proxy hook (an empty function removes it). Thread-safe.
void set_proxy_resolver(ProxyResolver resolver);

// One step of a body read: a piece, the end of the body, or a failure.
struct BodyRead {
    enum class Kind { piece, end, failed };
    Kind kind = Kind::end;
    std::string_view piece;                      // Kind::piece: valid until the next read
    HttpFailure failure = HttpFailure::no_head;  // Kind::failed: read_*, or interrupted
};

// A source of body pieces: a response, or a fake in tests.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Waits for the next piece. After `end` or a failure, every later call answers the same.
    virtual BodyRead next_piece(const Interrupt& interrupt = {}) = 0;
};

class HttpClient;

// A response whose head has arrived. Dropping it before the end of the body closes its
// connection; a body read to its end leaves the connection to the client for reuse.
class HttpResponse : public BodyReader {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse() override;

    long status() const;
    // The declared Content-Length, when the server sent one.
    std::optional<std::uint64_t> content_length() const;
    // The address whose answer this is, after the redirects that were followed.
    const std::string& final_url() const;

    BodyRead next_piece(const Interrupt& interrupt = {}) override;

    struct Transfer;

private:
    friend class HttpClient;
    explicit HttpResponse(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> transfer_;
};

// A response, or why none came.
class [[nodiscard]] HttpResult {
public:
    HttpResult(HttpResponse response) : v_(std::move(response)) {}
    HttpResult(HttpFailure failure) : v_(failure) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    HttpResponse& response() & { return std::get<0>(v_); }
    HttpResponse&& response() && { return std::get<0>(std::move(v_)); }
    HttpFailure failure() const { return std::get<1>(v_); }

private:
    std::variant<HttpResponse, HttpFailure> v_;
};

class HttpClient {
public:
    // Empty when libcurl cannot be set up with these settings.
    static std::optional<HttpClient> create(HttpClientSettings settings);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends one GET for the absolute address `url` with `headers` after the client's own, follows
    // redirects as the rule allows and answers once the final response head has arrived.
    HttpResult get(const std::string& url, const std::vector<HttpHeader>& headers = {},
                   const Interrupt& interrupt = {});

    struct Core;

private:
    explicit HttpClient(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace dp::base
