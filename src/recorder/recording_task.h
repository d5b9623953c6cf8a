#pragma once
// One recording from its first byte to its saved file: the download (one MPEG-TS response or a
// live HLS playlist polled for new segments) until a stop, the chosen duration, the end of the
// stream or an error; then the finished file, the optional MP4 copy and the final status.
// Runs on a pool thread of its own; the only writer of its file and user of its client.

#include <chrono>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/url.h"
#include "recorder/recorder.h"
#include "recorder/transfer/recording_writer.h"

namespace dp::recorder {

inline constexpr const char* kTimedMessage = "Timed recording finished and saved.";
inline constexpr const char* kSavedMessage = "Recording saved.";
inline constexpr const char* kNoPacketsSuffix = " No complete transport packets were saved.";
inline constexpr const char* kSavedWithMp4Message = "Recording saved as TS and MP4.";
inline constexpr const char* kMp4SavedPrefix = "TS and MP4 were saved. ";
inline constexpr const char* kMp4JobFailedMessage = "TS saved. MP4 conversion could not finish.";

inline constexpr const char* kPlaylistInterrupted = "The HLS playlist was interrupted.";
inline constexpr const char* kPlaylistTooLarge = "The HLS playlist exceeds the supported size.";
inline constexpr const char* kPlaylistEncoding = "Invalid HLS playlist encoding.";
inline constexpr const char* kMasterTooDeep = "The HLS master playlist is nested too deeply.";
inline constexpr const char* kWindowAdvanced =
    "The live HLS window advanced before all segments could be saved.";
inline constexpr const char* kInvalidSequence = "Invalid HLS sequence.";
inline constexpr const char* kSegmentIncomplete =
    "An HLS segment ended before its transport packet was complete.";

inline constexpr std::size_t kMaxPlaylistBytes = 1'048'576;

struct RecordingTask {
    std::string catalog_path;
    std::string ts_path;
    RecordingWriter writer;
    base::Url stream_url;
    std::string format;
    bool remux = false;
    std::optional<std::chrono::seconds> duration;
    Recorder recorder;
    base::HttpClient client;
    StopReceiver stop;
    DoneSender done;
    GiveUpReceiver give_up;
};

struct TransferOutcome {
    enum class Kind { Stopped, DurationReached, TransferFinished };
    Kind kind;
    // The stop sentence, or the transfer's failure; empty for a duration or a finished stream.
    std::string sentence;
    bool failed = false;  // TransferFinished with a failure
};

// The selection among stop, duration and transfer, polled in that order.
TransferOutcome run_transfer(RecordingTask& task);

// The task body: records, finishes the file, converts on request and ends the recording.
void run_recording_task(RecordingTask task);

}  // namespace dp::recorder
