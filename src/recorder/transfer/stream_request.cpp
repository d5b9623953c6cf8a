/*
 * Fetches a recording's bytes over HTTP and hands them to the packet writer. The client made by
 * recording_client goes into open_stream, and the response that comes back moves into
 * copy_stream_body, where copy_body pulls pieces until the body ends. One interrupt can serve both
 * the request and the body reads; when it fires, the result is Interrupted instead of a Failure.
 */
#include "recorder/transfer/stream_request.h"

#include <algorithm>

namespace dp::recorder {

namespace {

// The first request plus four followed redirects.
constexpr std::size_t kMaxChain = 4;

}  // namespace

std::string status_message(long status) {
    return "The stream server returned HTTP " + std::to_string(status) + ".";
}

Result<base::HttpClient> recording_client(RecordingLimits limits) {
    base::HttpClientSettings settings;
    settings.connect_limit = limits.connect;
    settings.read_limit = limits.read;
    settings.redirect_rule = https_redirect_policy;
    settings.headers = {{"Accept", "*/*"}};
    auto client = base::HttpClient::create(std::move(settings));
    if (!client) return fail(kClientMessage);
    return std::move(*client);
}

base::RedirectAction https_redirect_policy(const std::string& target,
                                           const std::vector<std::string>& earlier) {
    if (earlier.size() > kMaxChain) return base::RedirectAction::stop;
    // The scheme as written, compared exactly.
    if (!target.starts_with("https:")) return base::RedirectAction::stop;
    return base::RedirectAction::follow;
}

StreamResult<base::HttpResponse> open_stream(base::HttpClient& client, const std::string& url,
                                             const base::Interrupt& interrupt) {
    auto result = client.get(url, {}, interrupt);
    if (!result) {
        if (result.failure() == base::HttpFailure::interrupted) return Interrupted{};
        return fail(kConnectMessage);
    }
    const long status = result.response().status();
    // A 3xx status that gets this far is refused just like a 404.
    if (status < 200 || status > 299) return fail(status_message(status));
    return std::move(result).response();
}

StreamStatus copy_stream_body(base::HttpResponse response, RecordingWriter& writer,
                              const base::Interrupt& interrupt) {
    // Bytes short of a whole packet stay in the writer's `pending`, so the next body copied with
    // the same writer continues that packet.
    return copy_body(
        response, [&](std::string_view slice) { return write_packets(writer, slice); }, interrupt);
}

StreamStatus copy_body(base::BodyReader& body, const SliceWriter& write,
                       const base::Interrupt& interrupt) {
    for (;;) {
        base::BodyRead read = body.next_piece(interrupt);
        switch (read.kind) {
            case base::BodyRead::Kind::end:
                return Done{};
            case base::BodyRead::Kind::failed:
                if (read.failure == base::HttpFailure::interrupted) return Interrupted{};
                return fail(kInterruptedMessage);
            case base::BodyRead::Kind::piece:
                break;
        }
        // A piece of 150,000 bytes goes out as 65,536, 65,536 and 18,928. The interrupt is passed
        // only to next_piece, so it does not cut in between these slices.
        std::string_view rest = read.piece;
        while (!rest.empty()) {
            const std::size_t n = std::min(rest.size(), kSliceBytes);
            if (Status written = write(rest.substr(0, n)); !written) return written.failure();
            rest.remove_prefix(n);
        }
    }
}

base::Interrupt stop_interrupt(const StopReceiver& stop,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    // An empty optional means no stop has been asked for yet.
    return base::Interrupt(
        stop, [](const std::optional<std::string>& sentence) { return sentence.has_value(); },
        deadline);
}

}  // namespace dp::recorder
