#pragma once
// The recording engine's application-wide state, the stop and done signals that tie a command
// to the running recording, and the stop that waits until the recording is saved.
// Thread-safe: `RecorderState` is reached only through `lock_recorder_state`; the signals
// synchronise themselves. Waiting calls block and belong on pool threads.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/failable_mutex.h"
#include "base/json.h"
#include "base/watch.h"

namespace dp::recorder {

// Put on the stop signal by a stop request; the recording task takes it as its final message
// when the stop ends the download.
inline constexpr const char* kStoppedMessage = "Recording stopped and saved.";

// Stop signal: an optional fixed sentence, none until a stop is requested.
using StopSender = base::WatchSender<std::optional<std::string>>;
using StopReceiver = base::WatchReceiver<std::optional<std::string>>;
// Done signal: turns true once, when the recording task has stored its final sentence.
using DoneSender = base::WatchSender<bool>;
using DoneReceiver = base::WatchReceiver<bool>;
// Give-up signal: turns true when the save of a stopped recording can be waited for no longer;
// the MP4 conversion under way, or about to start, is then given up.
using GiveUpSender = base::WatchSender<bool>;
using GiveUpReceiver = base::WatchReceiver<bool>;

struct ActiveRecording {
    std::string path;  // the .ts file being written
    StopSender stop;
    DoneReceiver done;
    GiveUpSender give_up;
};

struct RecorderState {
    std::string message;
    std::optional<ActiveRecording> active;
    // Set once the program has decided to end; no recording starts after it.
    bool ending = false;
};

using RecorderMutex = base::FailableMutex<RecorderState>;
using RecorderGuard = RecorderMutex::Guard;

struct Recorder {
    // Shared with the running recording task, which ends the recording under the same mutex.
    std::shared_ptr<RecorderMutex> state;
};

// The ends of a new recording's signals that the recording task keeps.
struct RecordingTaskSignals {
    StopReceiver stop;
    DoneSender done;
    GiveUpReceiver give_up;
};

struct NewRecording {
    ActiveRecording active;
    RecordingTaskSignals task;
};

Recorder new_recorder();

// Takes the mutex even when an earlier holder ended abnormally; the state is used as it is.
RecorderGuard lock_recorder_state(const Recorder& recorder);

// Fresh signals for a recording of `path`: no stop sentence, done false, not given up.
NewRecording new_recording(std::string path);

// Decides the program's end for the recorder: from here on every start is refused. Answers
// whether a recording runs, which the end must then save first. One critical section with the
// start's, so a start under way either made its recording before (and is answered here) or is
// refused after; none slips between this answer and the end.
bool close_recorder(const Recorder& recorder);

// Asks the running recording to stop (the first request's sentence stays) and answers a
// receiver of its done signal; none while idle.
std::optional<DoneReceiver> request_stop(const Recorder& recorder);

// Blocks until no recording is running any more: the running one, if any, has stored its final
// sentence or was torn down.
void stop_and_wait(const Recorder& recorder);

// As stop_and_wait, within bounds. At `give_up_at` a recording still being saved gives up its
// MP4 conversion (the .ts stays saved and listed) and soon ends; at `wait_until` the wait ends
// in any case. Answers whether the recording has ended.
bool stop_and_wait_until(const Recorder& recorder, std::chrono::steady_clock::time_point give_up_at,
                         std::chrono::steady_clock::time_point wait_until);

// Blocks until the done flag is true or the signal is closed.
void wait_done(const DoneReceiver& done);

// Blocks until a stop sentence is set (answering it) or the sending side is gone (none).
std::optional<std::string> wait_stop(const StopReceiver& stop);

// Command body: stops any recording, waits until it is saved, answers null.
base::Json stop_recording(const Recorder& state);

}  // namespace dp::recorder
