/*
 * Exercises the handshake between callers that stop a recording and the task that carries it out,
 * with threads standing in for the task. `start_recording` puts one half of a new recording into
 * the locked state and hands the other half to the task. A stop request sets a sentence on the
 * stop signal, which the task reads through `wait_stop`. The task then stores its final sentence,
 * clears the recording and raises done under one lock, which releases the waiting callers. Gates
 * fix the order of the threads where a test depends on it.
 */
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dp::recorder {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRecordingMessage = "Recording to the selected drive.";
// Bounds a wait that would otherwise hang the test; a wait whose condition comes true returns
// earlier.
constexpr auto kPatience = 10s;

// Waits for `pred` on a signal with a deadline; a timeout fails the test.
template <class T, class Pred>
std::optional<T> await(const base::WatchReceiver<T>& rx, Pred pred) {
    bool timed_out = false;
    auto value = rx.wait_until(pred, std::chrono::steady_clock::now() + kPatience, &timed_out);
    // Not an ASSERT, because this function returns a value; after a timeout the caller carries on
    // with whatever the wait gave back.
    EXPECT_FALSE(timed_out);
    return value;
}

void await_true(const base::WatchReceiver<bool>& rx) {
    await(rx, [](bool v) { return v; });
}

// A one-shot latch made of a watch signal.
struct Gate {
    // Both ends live in the gate, so the sender cannot go away under a waiting thread. Nothing
    // sets the value back to false, so a wait that begins after `open` returns too.
    std::pair<base::WatchSender<bool>, base::WatchReceiver<bool>> channel =
        base::watch_channel<bool>(false);
    void open() { channel.first.send(true); }
    // A gate that is not opened in time records a failure and then lets the thread go on, so later
    // joins can still finish.
    void wait() const { await_true(channel.second); }
    bool is_open() const { return channel.second.current(); }
};

// Installs a recording as a successful start does; answers the ends the task keeps.
RecordingTaskSignals start_recording(const Recorder& recorder, const std::string& path) {
    auto fresh = new_recording(path);
    auto state = lock_recorder_state(recorder);
    // The recorder must be idle here: `emplace` over a running recording would destroy the ends
    // its callers and task depend on.
    EXPECT_FALSE(state->active.has_value());
    state->message = kRecordingMessage;
    state->active.emplace(std::move(fresh.active));
    // The move is spelled out because returning a member of a local object would otherwise copy
    // it.
    return std::move(fresh.task);
}

// The task's last step: final sentence, recording cleared and done raised in one critical
// section.
void end_recording(const Recorder& recorder, DoneSender& done, const std::string& final_message) {
    // The lock is held to the end of the function, so a caller released by `done` that then locks
    // the state finds it idle, with the final sentence in place.
    auto state = lock_recorder_state(recorder);
    state->message = final_message;
    // This also destroys the recording's stop sender, so a later `wait_stop` on the task's
    // receiver answers with no sentence instead of blocking.
    state->active.reset();
    done.send(true);
}

// Runs `fn` on a thread and raises `finished` when it returns.
struct Caller {
    // Must stay declared before `thread`: members are built in this order, and the new thread may
    // open the gate immediately.
    Gate finished;
    std::thread thread;

    template <class Fn>
    explicit Caller(Fn fn)
        : thread([this, fn] {
              fn();
              finished.open();
          }) {}
    // Destroying a joinable `std::thread` terminates the program. Joining here also keeps what
    // `fn` refers to alive until it has returned, as long as those objects were declared before
    // the Caller.
    ~Caller() {
        if (thread.joinable()) thread.join();
    }
};

TEST(Recorder, NewRecorderIsIdleWithEmptyMessage) {
    Recorder recorder = new_recorder();
    auto state = lock_recorder_state(recorder);
    EXPECT_EQ(state->message, "");
    EXPECT_FALSE(state->active.has_value());
}

// No task exists that could release a waiter, so a stop that waited while idle would hang on this
// thread.
TEST(Recorder, StopWhileIdleAnswersNullAtOnceAndKeepsMessage) {
    Recorder recorder = new_recorder();
    // The temporary guard lasts only for this statement, so the lock is free again before the stop
    // calls.
    lock_recorder_state(recorder)->message = "Earlier final sentence.";

    EXPECT_FALSE(request_stop(recorder).has_value());
    base::Json answer = stop_recording(recorder);
    EXPECT_TRUE(answer.is_null());
    EXPECT_EQ(base::to_compact(answer), "null");

    auto state = lock_recorder_state(recorder);
    EXPECT_EQ(state->message, "Earlier final sentence.");
    EXPECT_FALSE(state->active.has_value());
}

TEST(Recorder, StopSentenceIsSetOnceAndNeverReplaced) {
    Recorder recorder = new_recorder();
    RecordingTaskSignals task = start_recording(recorder, "/rec/a.ts");
    std::atomic<int> wakes{0};
    // Registered before the first request, so the count covers both of them.
    task.stop.add_waker([&] { ++wakes; });

    auto first = request_stop(recorder);
    auto second = request_stop(recorder);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(task.stop.current(), std::optional<std::string>(kStoppedMessage));
    EXPECT_EQ(wakes, 1);  // the second request woke nobody
    EXPECT_EQ(wait_stop(task.stop), std::optional<std::string>(kStoppedMessage));

    // Each caller holds its own receiver; the recording keeps its own.
    EXPECT_FALSE(first->current());
    // Destroys the recording's own done receiver along with the rest of its half, yet `first` and
    // `second` must still read true afterwards.
    end_recording(recorder, task.done, kStoppedMessage);
    EXPECT_TRUE(first->current());
    EXPECT_TRUE(second->current());
}

TEST(Recorder, TwoStopAndWaitCallersAreReleasedWhenTheTaskHasStoredItsSentence) {
    Recorder recorder = new_recorder();
    RecordingTaskSignals task = start_recording(recorder, "/rec/a.ts");
    // Set by the task just before it ends the recording, so a caller that returns and finds it
    // false was released too early.
    std::atomic<bool> task_ended{false};
    Gate both_entered;
    std::atomic<int> entered{0};

    std::thread recording([&, stop = task.stop, done = std::move(task.done)]() mutable {
        // The stop ends the download; packets were saved and no MP4 was asked for.
        auto sentence = wait_stop(stop);
        // A failed ASSERT leaves only this lambda; `done` is then destroyed with the thread's
        // callable, which closes the signal for the waiters.
        ASSERT_TRUE(sentence.has_value());
        both_entered.wait();
        // Must come before `end_recording`, since callers can be released while that call is still
        // running.
        task_ended = true;
        end_recording(recorder, done, *sentence);
    });

    auto stop_and_check = [&] {
        // The count rises just before the stop call, so the second caller may arrive after the
        // recording is gone. The checks still hold, because `task_ended` is set before the
        // recording is cleared.
        if (++entered == 2) both_entered.open();
        stop_and_wait(recorder);
        EXPECT_TRUE(task_ended);
        // Right after the wait the recorder is idle again.
        auto state = lock_recorder_state(recorder);
        EXPECT_FALSE(state->active.has_value());
        EXPECT_EQ(state->message, kStoppedMessage);
    };
    {
        Caller page(stop_and_check);
        Caller close_guard(stop_and_check);
        page.finished.wait();
        close_guard.finished.wait();
    }
    recording.join();

    // A new start is possible at once, with fresh signals.
    RecordingTaskSignals next = start_recording(recorder, "/rec/b.ts");
    // The sentence that stopped the first recording must not carry over to the second.
    EXPECT_EQ(next.stop.current(), std::nullopt);
    EXPECT_FALSE(lock_recorder_state(recorder)->active->done.current());
}

TEST(Recorder, StopDuringConversionWaitsForItAndKeepsTheTasksSentence) {
    Recorder recorder = new_recorder();
    RecordingTaskSignals task = start_recording(recorder, "/rec/a.ts");
    // A second receiver on the same signal lets the test see when the stop request has arrived, as
    // the task thread here never reads it.
    StopReceiver observed_stop = task.stop;
    Gate duration_passed, converting, conversion_done;
    std::atomic<bool> task_ended{false};

    std::thread recording([&, done = std::move(task.done)]() mutable {
        duration_passed.wait();
        converting.open();
        conversion_done.wait();
        task_ended = true;
        end_recording(recorder, done, "Conversion outcome.");
    });

    duration_passed.open();
    converting.wait();
    Caller stopper([&] {
        stop_and_wait(recorder);
        EXPECT_TRUE(task_ended);
    });
    // The stop sentence is still set, though the task no longer looks at it.
    await(observed_stop, [](const std::optional<std::string>& v) { return v.has_value(); });
    // The sentence has arrived but `conversion_done` is still shut, so the stopper must be waiting
    // at this point.
    EXPECT_FALSE(stopper.finished.is_open());

    conversion_done.open();
    stopper.finished.wait();
    recording.join();
    // A stop sets only the signal; the stored message is the task's own, here the conversion's
    // result and not the stop sentence.
    EXPECT_EQ(lock_recorder_state(recorder)->message, "Conversion outcome.");
}

// A bounded stop: the recording is told to give up its save at the give-up time, not before, and
// the wait ends by its end time whatever the recording does.
TEST(Recorder, ABoundedStopGivesUpTheSaveAtItsTimeAndEndsByItsEnd) {
    struct Case {
        const char* name;
        bool ends_at_once;  // else when told to give up
        bool ends_at_all;
        bool answer;
        bool given_up;
    };
    // Give-up comes 300 ms after the start and the end at 600 ms. The first task ends before 300
    // ms and sees no give-up; the second ends after being told, so the answer is still true; the
    // third never ends, so the answer is false at 600 ms.
    const Case cases[] = {
        {"saved in time", true, true, true, false},
        {"saved once told to give up", false, true, true, true},
        {"never ends", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder = new_recorder();
        RecordingTaskSignals task = start_recording(recorder, "/rec/a.ts");
        std::optional<bool> given_up;
        std::thread recording([&, stop = task.stop, give_up = task.give_up]() {
            ASSERT_TRUE(wait_stop(stop).has_value());
            if (!c.ends_at_once) {
                bool timed_out = false;
                (void)give_up.wait_until([](bool v) { return v; },
                                         std::chrono::steady_clock::now() + kPatience, &timed_out);
                EXPECT_FALSE(timed_out);
            }
            // Written by this thread and read by the test only after the join, so it needs no
            // lock.
            given_up = give_up.current();
            if (c.ends_at_all) end_recording(recorder, task.done, kStoppedMessage);
        });
        const auto start = std::chrono::steady_clock::now();
        const auto give_up_at = start + 300ms;
        EXPECT_EQ(stop_and_wait_until(recorder, give_up_at, give_up_at + 300ms), c.answer);
        // Only lower bounds on time are checked, as a slow machine may return later but must not
        // return earlier.
        if (c.given_up) {
            EXPECT_GE(std::chrono::steady_clock::now(), give_up_at);
        }
        if (!c.answer) {
            EXPECT_GE(std::chrono::steady_clock::now(), give_up_at + 300ms);
        }
        recording.join();
        EXPECT_EQ(given_up, std::optional<bool>(c.given_up));
        // The third case leaves its recording active; the test thread ends it once the task thread
        // has been joined.
        if (!c.ends_at_all) end_recording(recorder, task.done, kStoppedMessage);
    }
}

TEST(Recorder, StopAfterTheTaskClearedTheRecordingFindsNothing) {
    Recorder recorder = new_recorder();
    RecordingTaskSignals task = start_recording(recorder, "/rec/a.ts");
    // The task has ended the recording but still holds its reference to the state.
    Recorder task_reference = recorder;
    end_recording(task_reference, task.done, "The stream ended.");

    EXPECT_FALSE(request_stop(recorder).has_value());
    stop_and_wait(recorder);
    EXPECT_TRUE(stop_recording(recorder).is_null());
    // The stop sentence never reached the ended recording.
    EXPECT_EQ(task.stop.current(), std::nullopt);
    // Runs on the test thread, so it must return without blocking: the stop sender went away with
    // the cleared recording.
    EXPECT_EQ(wait_stop(task.stop), std::nullopt);
    EXPECT_EQ(lock_recorder_state(recorder)->message, "The stream ended.");
}

TEST(Recorder, TaskTornDownWithoutRaisingDoneReleasesEveryWaiter) {
    Recorder recorder = new_recorder();
    RecordingTaskSignals task = start_recording(recorder, "/rec/a.ts");
    Gate both_entered;
    std::atomic<int> entered{0};

    std::thread recording([&, stop = task.stop, done = std::move(task.done)]() mutable {
        wait_stop(stop);
        both_entered.wait();
        // The sender dies at the end of this scope without sending true, so the waiters can be
        // released only by the signal closing.
        DoneSender dropped = std::move(done);
    });

    auto stop = [&] {
        if (++entered == 2) both_entered.open();
        stop_and_wait(recorder);
    };
    {
        Caller first(stop);
        Caller second(stop);
        first.finished.wait();
        second.finished.wait();
    }
    recording.join();
    // Nobody cleared the recording, so it is still active; its done receiver reports closed.
    EXPECT_TRUE(lock_recorder_state(recorder)->active->done.closed());
}

TEST(Recorder, WaitStopSeesASentenceSetBeforeItsSenderWentAway) {
    auto fresh = new_recording("/rec/a.ts");
    fresh.active.stop.send(std::string(kStoppedMessage));
    { ActiveRecording dropped = std::move(fresh.active); }
    // A sentence already sent wins over the closed sender. In the second half nothing was sent, so
    // the answer is empty whether the drop comes before or during the wait.
    EXPECT_EQ(wait_stop(fresh.task.stop), std::optional<std::string>(kStoppedMessage));

    auto closed_only = new_recording("/rec/b.ts");
    std::thread dropper([active = std::move(closed_only.active)]() mutable {
        ActiveRecording dropped = std::move(active);
    });
    EXPECT_EQ(wait_stop(closed_only.task.stop), std::nullopt);
    dropper.join();
}

TEST(Recorder, FailedMutexStaysUsableForEveryUser) {
    Recorder recorder = new_recorder();
    RecordingTaskSignals task = start_recording(recorder, "/rec/a.ts");
    // The exception unwinds through the guard while the lock is held, which marks the state as
    // failed but keeps the message already written.
    try {
        auto state = lock_recorder_state(recorder);
        state->message = "Written before the failure.";
        throw std::runtime_error("holder ended abnormally");
    } catch (const std::runtime_error&) {
    }
    {
        auto state = lock_recorder_state(recorder);
        EXPECT_TRUE(state.was_failed());
        EXPECT_EQ(state->message, "Written before the failure.");
        // An ASSERT, because the next line reaches into the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(state->active.has_value());
        EXPECT_EQ(state->active->path, "/rec/a.ts");
    }

    std::thread recording([&, stop = task.stop, done = std::move(task.done)]() mutable {
        auto sentence = wait_stop(stop);
        // The fallback text would show up in the final message check if the stop sentence had not
        // arrived.
        end_recording(recorder, done, sentence.value_or("closed"));
    });
    EXPECT_TRUE(stop_recording(recorder).is_null());
    recording.join();
    auto state = lock_recorder_state(recorder);
    EXPECT_FALSE(state->active.has_value());
    EXPECT_EQ(state->message, kStoppedMessage);
}

}  // namespace
}  // namespace dp::recorder
