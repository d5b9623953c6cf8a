#pragma once
// Every network read of a recording: its own HTTPS client, the redirect rule, the request that
// opens a stream, playlist or segment, and the copy of a body into the recording file writer.
// Every failure becomes a sentence for the user; an interrupted request (stop or duration, seen
// through the Interrupt) is reported apart, so the recording task can tell which wait won.
// Runs on the recording's own task; takes no lock.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "recorder/recorder.h"
#include "recorder/transfer/recording_writer.h"

namespace dp::recorder {

inline constexpr const char* kClientMessage = "Could not initialize the recording connection.";
inline constexpr const char* kConnectMessage = "The stream connection failed or timed out.";
inline constexpr const char* kInterruptedMessage = "The stream connection was interrupted.";
// "The stream server returned HTTP 404."
std::string status_message(long status);

// Largest slice handed to write_packets in one call.
inline constexpr std::size_t kSliceBytes = 65'536;

struct RecordingLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(6)};
    std::chrono::milliseconds read{std::chrono::seconds(12)};
};

// The request was abandoned because the interrupt fired; request and connection are gone.
struct Interrupted {};

// A value, a sentence, or Interrupted.
template <class T>
class [[nodiscard]] StreamResult {
public:
    StreamResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    StreamResult(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
    StreamResult(Interrupted) : v_(std::in_place_index<2>) {}

    bool ok() const { return v_.index() == 0; }
    bool failed() const { return v_.index() == 1; }
    bool interrupted() const { return v_.index() == 2; }

    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const std::string& error() const { return std::get<1>(v_).sentence; }
    Failure failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure, Interrupted> v_;
};

struct Done {};
using StreamStatus = StreamResult<Done>;

// The recording's client: connect and read limits, no total limit, https_redirect_policy,
// "Accept: */*" as its only header. `limits` is smaller only in tests.
Result<base::HttpClient> recording_client(RecordingLimits limits = {});

// Follows up to four redirects in a chain, and only to https addresses (on any host).
base::RedirectAction https_redirect_policy(const std::string& target,
                                           const std::vector<std::string>& earlier);

// One GET of an absolute https address; answers the response when its status is 2xx.
StreamResult<base::HttpResponse> open_stream(base::HttpClient& client, const std::string& url,
                                             const base::Interrupt& interrupt = {});

// Writes the body through `writer` in slices of at most kSliceBytes until it ends; the response
// is consumed and its connection closed or released however the copy ends.
StreamStatus copy_stream_body(base::HttpResponse response, RecordingWriter& writer,
                              const base::Interrupt& interrupt = {});

// The loop of copy_stream_body for any body source and any receiver of slices (write_packets
// in the recording; a recorder of slices in tests). Stops at the first slice `write` refuses.
using SliceWriter = std::function<Status(std::string_view slice)>;
StreamStatus copy_body(base::BodyReader& body, const SliceWriter& write,
                       const base::Interrupt& interrupt = {});

// Fires when the recording's stop signal holds a sentence or its sender is gone, or at the
// duration deadline: what the recording task passes to every request and copy.
base::Interrupt stop_interrupt(const StopReceiver& stop,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace dp::recorder
