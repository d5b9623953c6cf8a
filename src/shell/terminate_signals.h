#pragma once
// The signals by which the desktop or a terminal asks the program to end: SIGTERM (a logout, a
// shutdown, `kill`), SIGINT (a terminal's Ctrl-C) and SIGHUP (a closed terminal). Each ends the
// process at once by default; watched here, each becomes a call on the main loop instead, so the
// program can end its own way. A signal that was ignored when they were installed stays ignored:
// whoever started the program so (nohup, a script's background job) asked for that.
//
// Threads: made, destroyed and called back on the main thread, from the default main context.

#include <glib.h>

#include <functional>
#include <vector>

namespace dp::shell {

class TerminateSignals {
public:
    explicit TerminateSignals(std::function<void()> on_request);
    ~TerminateSignals();
    TerminateSignals(const TerminateSignals&) = delete;
    TerminateSignals& operator=(const TerminateSignals&) = delete;

private:
    static gboolean on_signal(gpointer self);

    std::function<void()> on_request_;
    std::vector<guint> sources_;
};

}  // namespace dp::shell
