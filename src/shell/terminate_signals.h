#pragma once
// The signals by which the desktop or a terminal asks the program to end: SIGTERM (a logout, a
// shutdown, `kill`), SIGINT (a terminal's Ctrl-C) and SIGHUP (a closed terminal). Each ends the
// process at once by default; watched here, each becomes a call instead, so the program can end
// its own way. The signal is noted as it arrives (`received`), and the call is made on a thread of
// this object's own, also when the main loop is busy or has already ended (while an update
// installs, say). A signal that was ignored when they were installed stays ignored: whoever
// started the program so (nohup, a script's background job) asked for that.
//
// Threads: one object at a time in a process, made and destroyed on one thread; `received` may be
// called from any thread; `on_signal` runs on the object's own thread, once per signal, and
// never after the destructor has returned.

#include <signal.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/file.h"

namespace dp::shell {

class TerminateSignals {
public:
    explicit TerminateSignals(std::function<void()> on_signal);
    ~TerminateSignals();
    TerminateSignals(const TerminateSignals&) = delete;
    TerminateSignals& operator=(const TerminateSignals&) = delete;

    // Whether one of the signals has arrived since this object was made, its call made or not.
    bool received() const;

private:
    void take_calls();

    std::function<void()> on_signal_;
    unsigned seen_before_ = 0;
    std::vector<std::pair<int, struct sigaction>> replaced_;  // signal, its earlier action
    base::UniqueFd stop_;                                     // eventfd that ends the thread
    std::thread thread_;
};

}  // namespace dp::shell
