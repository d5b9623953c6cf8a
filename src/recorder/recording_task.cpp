#include "recorder/recording_task.h"

#include <limits>

#include "base/runtime.h"
#include "base/unicode.h"
#include "recorder/catalog.h"
#include "recorder/transfer/hls_playlist.h"
#include "recorder/transfer/mp4_remux.h"
#include "recorder/transfer/stream_request.h"

namespace dp::recorder {
namespace {

using Clock = std::chrono::steady_clock;

StreamStatus ts_transfer(RecordingTask& task, const base::Interrupt& interrupt) {
    auto response = open_stream(task.client, task.stream_url.href(), interrupt);
    if (response.interrupted()) return Interrupted{};
    if (response.failed()) return response.failure();
    return copy_stream_body(std::move(response).value(), task.writer, interrupt);
}

// The whole playlist body, at most kMaxPlaylistBytes.
StreamResult<std::string> read_playlist(base::HttpResponse& response,
                                        const base::Interrupt& interrupt) {
    std::string text;
    for (;;) {
        auto read = response.next_piece(interrupt);
        switch (read.kind) {
            case base::BodyRead::Kind::end:
                return text;
            case base::BodyRead::Kind::failed:
                if (read.failure == base::HttpFailure::interrupted) return Interrupted{};
                return fail(kPlaylistInterrupted);
            case base::BodyRead::Kind::piece:
                if (read.piece.size() > kMaxPlaylistBytes - text.size()) {
                    return fail(kPlaylistTooLarge);
                }
                text.append(read.piece);
        }
    }
}

StreamStatus hls_transfer(RecordingTask& task, const base::Interrupt& interrupt) {
    base::Url playlist = task.stream_url;
    std::optional<std::uint64_t> next_sequence;
    int variant_hops = 0;
    for (;;) {
        auto response = open_stream(task.client, playlist.href(), interrupt);
        if (response.interrupted()) return Interrupted{};
        if (response.failed()) return response.failure();
        auto base = base::Url::parse(response.value().final_url()).value_or(playlist);
        auto text = read_playlist(response.value(), interrupt);
        if (text.interrupted()) return Interrupted{};
        if (text.failed()) return text.failure();
        if (!base::is_valid_utf8(text.value())) return fail(kPlaylistEncoding);
        auto parsed = parse_media_playlist(text.value(), base);
        if (!parsed) return parsed.failure();
        MediaPlaylist& list = *parsed;

        if (list.variant) {
            if (++variant_hops > 3) return fail(kMasterTooDeep);
            playlist = *list.variant;
            continue;
        }
        if (next_sequence && *next_sequence < list.media_sequence) return fail(kWindowAdvanced);

        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t i = 0; i < list.segments.size(); ++i) {
            if (i > kMax - list.media_sequence) return fail(kInvalidSequence);
            std::uint64_t sequence = list.media_sequence + i;
            if (next_sequence && sequence < *next_sequence) continue;  // saved already
            auto segment = open_stream(task.client, list.segments[i].href(), interrupt);
            if (segment.interrupted()) return Interrupted{};
            if (segment.failed()) return segment.failure();
            auto copied = copy_stream_body(std::move(segment).value(), task.writer, interrupt);
            if (!copied.ok()) return copied;
            if (!task.writer.pending.empty()) return fail(kSegmentIncomplete);
            if (sequence == kMax) return fail(kInvalidSequence);
            next_sequence = sequence + 1;
        }
        if (list.end_list) return Done{};

        // The poll wait ends early only for a stop or the duration deadline.
        auto until = Clock::now() + list.poll_interval;
        if (interrupt.deadline()) until = std::min(until, *interrupt.deadline());
        (void)task.stop.wait_until(
            [](const std::optional<std::string>& stop) { return stop.has_value(); }, until);
        if (interrupt.fired()) return Interrupted{};
    }
}

// Recording files are always named "<stem>.ts".
std::string mp4_path_for(const std::string& ts_path) {
    return ts_path.substr(0, ts_path.size() - 3) + ".mp4";
}

// Registers the converted file; answers the final sentence.
std::string remember_mp4(RecordingTask& task, const std::string& mp4_path) {
    auto guard = lock_recorder_state(task.recorder);
    auto catalog = load_catalog(task.catalog_path);
    if (!catalog) return kMp4SavedPrefix + catalog.error();
    auto metadata = path_metadata(mp4_path);
    if (!metadata) return std::string(kMp4SavedPrefix) + kDriveMessage;
    catalog->files[mp4_path] = file_identity_of(*metadata);
    auto saved = save_catalog(task.catalog_path, *catalog);
    if (!saved) return kMp4SavedPrefix + saved.error();
    return kSavedWithMp4Message;
}

// Cuts the file to its whole packets, flushes it to the drive and closes it.
Status finish_file(RecordingWriter& writer) {
    Status finished = finish_writer(writer);
    writer.file.reset();
    return finished;
}

// The final sentence of a recording; `finished` turns true once the file has been finished.
std::string finish_recording(RecordingTask& task, const TransferOutcome& outcome, bool& finished) {
    std::string sentence;
    bool mp4_may_follow = true;
    switch (outcome.kind) {
        case TransferOutcome::Kind::Stopped:
            sentence = outcome.sentence;
            break;
        case TransferOutcome::Kind::DurationReached:
            sentence = kTimedMessage;
            break;
        case TransferOutcome::Kind::TransferFinished:
            sentence = outcome.failed ? outcome.sentence : kSavedMessage;
            mp4_may_follow = !outcome.failed;
    }

    std::uint64_t written = task.writer.written;
    if (!finish_file(task.writer)) {
        sentence = kDriveMessage;
        mp4_may_follow = false;
    }
    finished = true;

    if (written == 0) return sentence + kNoPacketsSuffix;
    if (!task.remux || !mp4_may_follow) return sentence;

    std::string mp4_path = mp4_path_for(task.ts_path);
    base::Interrupt give_up(task.give_up, [](bool given_up) { return given_up; });
    auto converted = base::blocking_pool().run([ts = task.ts_path, mp4 = mp4_path, give_up] {
        return remux_to_mp4(ts, mp4, free_bytes, give_up);
    });
    if (!converted) return kMp4JobFailedMessage;
    if (!converted->ok()) return converted->error();
    return remember_mp4(task, mp4_path);
}

// Finishes the file of a recording whose transfer broke off unexpectedly; answers its sentence.
std::string finish_after_failure(RecordingWriter& writer) {
    std::string sentence = kDriveMessage;
    try {
        const bool empty = writer.written == 0;
        (void)finish_file(writer);
        if (empty) sentence += kNoPacketsSuffix;
    } catch (...) {
        // The recording still ends, with the drive message.
    }
    return sentence;
}

void end_recording(RecordingTask& task, std::string sentence) {
    auto guard = lock_recorder_state(task.recorder);
    guard->message = std::move(sentence);
    guard->active.reset();
    // Raised under the mutex: whoever sees it finds the recording ended and its sentence stored.
    task.done.send(true);
}

}  // namespace

TransferOutcome run_transfer(RecordingTask& task) {
    std::optional<Clock::time_point> deadline;
    if (task.duration) deadline = Clock::now() + *task.duration;
    auto interrupt = stop_interrupt(task.stop, deadline);

    // Polled in this order every time: a stop beats an expiring timer, which beats a transfer
    // that has just ended.
    auto settled = [&]() -> std::optional<TransferOutcome> {
        if (auto sentence = task.stop.current()) {
            return TransferOutcome{TransferOutcome::Kind::Stopped, *sentence};
        }
        if (task.stop.closed()) {
            return TransferOutcome{TransferOutcome::Kind::Stopped, kStoppedMessage};
        }
        if (deadline && Clock::now() >= *deadline) {
            return TransferOutcome{TransferOutcome::Kind::DurationReached, {}};
        }
        return std::nullopt;
    };
    if (auto early = settled()) return *early;

    StreamStatus result =
        task.format == "ts" ? ts_transfer(task, interrupt) : hls_transfer(task, interrupt);
    if (auto won = settled()) return *won;
    if (result.interrupted())
        return TransferOutcome{TransferOutcome::Kind::Stopped, kStoppedMessage};
    if (result.failed()) {
        return TransferOutcome{TransferOutcome::Kind::TransferFinished, result.error(), true};
    }
    return TransferOutcome{TransferOutcome::Kind::TransferFinished, {}};
}

void run_recording_task(RecordingTask task) {
    std::string sentence;
    bool finished = false;
    try {
        sentence = finish_recording(task, run_transfer(task), finished);
    } catch (...) {
        // Whatever broke, the recording must end so that a new one can start. Broken off before
        // its finish, the file is still cut to the packets written and flushed; after it, the
        // .ts is saved and only the MP4 step failed.
        sentence = finished ? kMp4JobFailedMessage : finish_after_failure(task.writer);
    }
    end_recording(task, std::move(sentence));
}

}  // namespace dp::recorder
