#include "shell/terminate_signals.h"

#include <glib-unix.h>
#include <signal.h>

namespace dp::shell {

TerminateSignals::TerminateSignals(std::function<void()> on_request)
    : on_request_(std::move(on_request)) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN) {
            continue;
        }
        sources_.push_back(g_unix_signal_add(signal, &TerminateSignals::on_signal, this));
    }
}

TerminateSignals::~TerminateSignals() {
    for (guint source : sources_) g_source_remove(source);
}

gboolean TerminateSignals::on_signal(gpointer self) {
    // Every signal is one more request; the callee decides what a repeated one means.
    static_cast<TerminateSignals*>(self)->on_request_();
    return G_SOURCE_CONTINUE;
}

}  // namespace dp::shell
