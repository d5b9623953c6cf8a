#include "recorder/recorder.h"

#include <utility>

namespace dp::recorder {

Recorder new_recorder() {
    return Recorder{std::make_shared<RecorderMutex>()};
}

RecorderGuard lock_recorder_state(const Recorder& recorder) {
    // The failed mark is ignored: refusing would leave every recording command, and the stop
    // of a running recording, unusable for the rest of the process.
    return recorder.state->lock();
}

NewRecording new_recording(std::string path) {
    auto [stop_tx, stop_rx] = base::watch_channel<std::optional<std::string>>(std::nullopt);
    auto [done_tx, done_rx] = base::watch_channel<bool>(false);
    auto [give_up_tx, give_up_rx] = base::watch_channel<bool>(false);
    return NewRecording{
        ActiveRecording{std::move(path), std::move(stop_tx), std::move(done_rx),
                        std::move(give_up_tx)},
        RecordingTaskSignals{std::move(stop_rx), std::move(done_tx), std::move(give_up_rx)},
    };
}

bool close_recorder(const Recorder& recorder) {
    auto state = lock_recorder_state(recorder);
    state->ending = true;
    return state->active.has_value();
}

std::optional<DoneReceiver> request_stop(const Recorder& recorder) {
    auto state = lock_recorder_state(recorder);
    if (!state->active) return std::nullopt;
    // Set under the state mutex, so the sentence never reaches a recording that has already
    // ended; an earlier sentence is never replaced.
    state->active->stop.send_if_modified([](std::optional<std::string>& value) {
        if (value) return false;
        value = kStoppedMessage;
        return true;
    });
    return state->active->done;
}

void stop_and_wait(const Recorder& recorder) {
    // The task ends the recording and raises done in one critical section of the mutex that
    // request_stop takes, so a receiver obtained here is certain to be released.
    if (auto done = request_stop(recorder)) wait_done(*done);
}

bool stop_and_wait_until(const Recorder& recorder, std::chrono::steady_clock::time_point give_up_at,
                         std::chrono::steady_clock::time_point wait_until) {
    auto done = request_stop(recorder);
    if (!done) return true;
    auto ended = [](bool value) { return value; };
    bool timed_out = false;
    (void)done->wait_until(ended, give_up_at, &timed_out);
    if (!timed_out) return true;
    {
        // The task clears `active` and raises done in one critical section of this mutex: while
        // done is false, the active recording is the one waited for.
        auto state = lock_recorder_state(recorder);
        if (!done->current() && state->active) state->active->give_up.send(true);
    }
    (void)done->wait_until(ended, wait_until, &timed_out);
    return !timed_out;
}

void wait_done(const DoneReceiver& done) {
    (void)done.wait_for([](bool value) { return value; });
}

std::optional<std::string> wait_stop(const StopReceiver& stop) {
    auto value = stop.wait_for([](const std::optional<std::string>& v) { return v.has_value(); });
    if (!value) return std::nullopt;
    return std::move(*value);
}

base::Json stop_recording(const Recorder& state) {
    stop_and_wait(state);
    return nullptr;
}

}  // namespace dp::recorder
