#include "shell/terminate_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace dp::shell {
namespace {

// The handler's side, for the process's life: a count of the signals seen and a pipe that
// carries one byte per signal to the thread that makes the calls. The pipe is never closed, so a
// handler still running on some thread as an object ends never writes to a closed descriptor.
std::atomic<unsigned> signals_seen{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

struct SignalPipe {
    int read = -1;
    int write = -1;
};

const SignalPipe& signal_pipe() {
    static const SignalPipe pipe = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("no pipe for the signals");
        }
        return SignalPipe{fds[0], fds[1]};
    }();
    return pipe;
}
std::atomic<int> signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_signal(int) {
    const int saved = errno;
    signals_seen.fetch_add(1);
    const char byte = 1;
    (void)!::write(signal_pipe_write.load(), &byte, 1);
    errno = saved;
}

// Empties the pipe; answers how many signals it carried.
int drain(int fd) {
    int count = 0;
    std::array<char, 64> bytes;
    for (;;) {
        ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n > 0) {
            count += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return count;
        }
    }
}

}  // namespace

TerminateSignals::TerminateSignals(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!stop_.valid()) throw std::runtime_error("no eventfd for the signals' thread");
    const SignalPipe& pipe = signal_pipe();
    signal_pipe_write = pipe.write;
    // Signals an earlier object left unanswered are not this one's.
    (void)drain(pipe.read);
    seen_before_ = signals_seen.load();
    thread_ = std::thread([this] { take_calls(); });
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction watched {};
        watched.sa_handler = note_signal;
        ::sigemptyset(&watched.sa_mask);
        watched.sa_flags = SA_RESTART;
        struct sigaction earlier {};
        if (::sigaction(signal, &watched, &earlier) == 0) replaced_.emplace_back(signal, earlier);
    }
}

TerminateSignals::~TerminateSignals() {
    for (const auto& [signal, earlier] : replaced_) ::sigaction(signal, &earlier, nullptr);
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

bool TerminateSignals::received() const {
    return signals_seen.load() != seen_before_;
}

void TerminateSignals::take_calls() {
    const int from = signal_pipe().read;
    std::array<pollfd, 2> fds{pollfd{from, POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) {
            // Every signal is one more call; the callee decides what a repeated one means.
            for (int n = drain(from); n > 0; --n) on_signal_();
        }
    }
}

}  // namespace dp::shell
