// The own-page scheme, which serves the embedded front-end, and the local file protocol,
// which serves granted recordings with Range support so saved recordings can seek.

#include <cstring>
#include <string>

#include "shell/gtk_app.h"
#include "shell/own_page.h"
#include "shell/range_stream.h"

namespace dp::shell {

namespace {

// The page's origin, which may fetch local files across origins.
std::string own_page_origin() {
    return std::string(kOwnPageScheme) + "://" + std::string(kOwnPageHost);
}

// Consumes `body` and `headers`: the response takes the header object over and holds its own
// reference to the stream, so the caller must not use either afterwards. `headers` may be null; it
// is then created here only if there is a content type to put in it.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status,
            const char* reason, const std::string& content_type, SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        // Also as a header field, which is what a page's fetch reads.
        if (!headers) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Replacing instead of appending leaves a single Content-Type field even if the caller had
        // already set one.
        soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    }
    if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

// The empty content type makes `finish` add no Content-Type field. `headers`, if given, is handed
// over just as it is there.
void finish_empty(WebKitURISchemeRequest* request, int status, const char* reason,
                  SoupMessageHeaders* headers = nullptr) {
    finish(request, g_memory_input_stream_new(), 0, status, reason, "", headers);
}

GInputStream* stream_of(std::string text) {
    // The text moves to the heap so that the GBytes can point into its buffer without a copy. The
    // string must live as long as those bytes do, so the free function deletes it with their last
    // reference.
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream keeps its own reference, so this only makes the stream the sole owner.
    g_bytes_unref(bytes);
    return stream;
}

// Compares the whole host exactly. An address that does not parse, or that has no host, matches
// nothing.
bool host_is(WebKitURISchemeRequest* request, std::string_view host) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) return false;
    const char* h = g_uri_get_host(parsed);
    // `h` belongs to `parsed`, so the comparison has to come before the unref; the null test comes
    // first because a string view cannot be compared with a null pointer.
    bool same = h && host == h;
    g_uri_unref(parsed);
    return same;
}

}  // namespace

void GtkApp::serve_own_page(WebKitURISchemeRequest* request) {
    if (!host_is(request, kOwnPageHost)) {
        finish_empty(request, 404, "Not Found");
        return;
    }
    OwnPageResponse page = shell::serve_own_page(*context_.assets, context_.config.csp,
                                                 webkit_uri_scheme_request_get_path(request));
    // Whatever else the lookup answers, the page sees the same bare 404.
    if (page.status != 200) {
        finish_empty(request, 404, "Not Found");
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (page.csp)
        soup_message_headers_append(headers, "Content-Security-Policy", page.csp->c_str());
    // Read before the body is moved: arguments of one call have no fixed order, so taking the size
    // inside the call could see an emptied string.
    auto length = static_cast<gint64>(page.body.size());
    finish(request, stream_of(std::move(page.body)), length, 200, "OK", page.content_type, headers);
}

// Each return path passes `headers` to `finish` exactly once, which is what frees them. The
// cross-origin fields go in first so that refusals carry them too and the page can read their
// status.
void GtkApp::serve_local_file(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", own_page_origin().c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Accept-Ranges, Content-Range, Content-Length");
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A preflight is answered before the path is looked at, so its answer says nothing about
    // whether the file exists or is granted.
    if (method && std::strcmp(method, "OPTIONS") == 0) {
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
        finish_empty(request, 204, "No Content", headers);
        return;
    }
    std::string path = local_file_path(webkit_uri_scheme_request_get_path(request));
    // The grant is checked before the file is opened; an ungranted path gets 403 whether or not it
    // exists.
    if (!host_is(request, "localhost") || !grants_.allowed(path)) {
        finish_empty(request, 403, "Forbidden", headers);
        return;
    }
    std::optional<ServedFile> file = open_served_file(path);
    if (!file) {
        finish_empty(request, 404, "Not Found", headers);
        return;
    }
    const std::uint64_t size = file->size;

    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header =
        request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    ByteRange range = parse_range(
        range_header ? std::optional<std::string_view>(range_header) : std::nullopt, size);
    if (range.kind == RangeKind::Unsatisfiable) {
        std::string content_range = "bytes */" + std::to_string(size);
        soup_message_headers_append(headers, "Content-Range", content_range.c_str());
        finish_empty(request, 416, "Range Not Satisfiable", headers);
        return;
    }
    std::uint64_t first = 0, length = size;
    int status = 200;
    const char* reason = "OK";
    if (range.kind == RangeKind::Partial) {
        first = range.first;
        // `last` is inclusive, hence the 1. Bytes 0 to 99 of a 1000-byte file give a length of 100
        // and "bytes 0-99/1000".
        length = range.last - range.first + 1;
        status = 206;
        reason = "Partial Content";
        std::string content_range = "bytes " + std::to_string(range.first) + "-" +
                                    std::to_string(range.last) + "/" + std::to_string(size);
        soup_message_headers_append(headers, "Content-Range", content_range.c_str());
    }
    // `release` gives the descriptor up to the stream, so `file` no longer closes it when this
    // function returns while the body is still being read.
    GInputStream* body = range_stream_new(file->fd.release(), first, length);
    finish(request, body, static_cast<gint64>(length), status, reason, media_type_for(path),
           headers);
}

}  // namespace dp::shell
