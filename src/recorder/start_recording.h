#pragma once
// The start of a recording: every check in a fixed order under the service mutex and then the
// recorder mutex, the new file registered in the catalog, and the recording task started.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/result.h"
#include "base/url.h"
#include "recorder/recorder.h"
#include "recorder/transfer/recording_writer.h"
#include "recorder/transfer/stream_request.h"
#include "service/service.h"

namespace dp::recorder {

inline constexpr const char* kInvalidStreamAddress = "Invalid stream address.";
// One sentence while an update installs, no service is connected, or the stream is not the
// connected panel's.
inline constexpr const char* kStreamNotAllowed =
    "Recording is not available for this stream right now. Reconnect the service and try again.";
inline constexpr const char* kConnectionLimit =
    "Recording would exceed the subscriber connection limit. Stop a live view first.";
inline constexpr const char* kUnsupportedChoice =
    "Choose a supported recording duration and stream format.";
inline constexpr const char* kStreamNotHttps = "A recording stream must use HTTPS.";
inline constexpr const char* kRecordingStarted = "Recording to the selected drive.";

struct StartRequest {
    std::string url;
    std::string channel;
    std::string program;
    std::string format;
    std::optional<std::uint32_t> durationMinutes;
    std::uint32_t activeConnections = 0;
    std::uint32_t maxConnections = 0;
    bool remux = false;
};

// What tests replace: the drive's free space and the network time limits.
struct StartOptions {
    FreeSpaceFn free_space = free_bytes;
    RecordingLimits limits;
};

// Thrown by `begin_recording` when no thread could take the recording task; the start has then
// been undone as any start that fails after creating its file: the empty file stays, out of the
// catalog, and `message` and `active` are as before. The command answers it as a failure of
// its own.
class TaskNotStarted : public std::runtime_error {
public:
    TaskNotStarted() : std::runtime_error("no thread could take the recording task") {}
};

// The parsed address when it is https with a host.
Result<base::Url> validate_stream_url(const base::Url& url);

Status start_recording_checked(service::Service& service, const Recorder& recorder,
                               const StartRequest& request, const StartOptions& options = {});

// The checks and creation that run with the service mutex held.
Status begin_recording(const Recorder& recorder, const std::string& catalog_path,
                       const StartRequest& request, const base::Url& stream_url,
                       const StartOptions& options = {});

}  // namespace dp::recorder
