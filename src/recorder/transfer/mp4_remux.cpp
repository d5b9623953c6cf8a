#include "recorder/transfer/mp4_remux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace dp::recorder {
namespace {

// Moves `from` to `to` only when nothing exists at `to`.
bool move_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the no-replace rename: a hard link fails as well when `to` exists.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) == 0) return true;
    // The temporary name must not outlive a move reported as done: take the new name back and
    // report the move as failed, so the caller removes the temporary.
    ::unlink(to.c_str());
    return false;
}

// The conversion's waits for FFmpeg, each ended early when the conversion is given up: at the
// give-up's deadline, or as soon as its signal fires, which wakes the wait through an eventfd.
class GiveUpWatch {
public:
    explicit GiveUpWatch(const base::Interrupt& give_up)
        : give_up_(give_up),
          wake_(std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
          subscription_(give_up.subscribe([wake = wake_] {
              const std::uint64_t one = 1;
              (void)!::write(wake->get(), &one, sizeof one);
          })) {}

    bool valid() const { return wake_->valid(); }

    // Waits until `fd` is ready to read (also at its end or when it broke): true; or until the
    // conversion is given up: false.
    bool wait_ready(int fd) {
        for (;;) {
            if (give_up_.fired()) return false;
            int timeout = -1;
            if (auto deadline = give_up_.deadline()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
            }
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_->get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return true;  // the read that follows tells what is wrong
            }
            if (fds[1].revents) {
                std::uint64_t count;
                (void)!::read(wake_->get(), &count, sizeof count);
            }
            if (fds[0].revents) return true;
        }
    }

private:
    const base::Interrupt& give_up_;
    // Shared with the waker, which another thread may still be calling as this ends.
    std::shared_ptr<base::UniqueFd> wake_;
    base::Interrupt::Subscription subscription_;
};

// FFmpeg's arguments, in this order.
std::vector<std::string> ffmpeg_arguments(const std::string& ts_path, bool adts_to_asc) {
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-protocol_whitelist",
                                     "file,pipe",
                                     "-f",
                                     "mpegts",
                                     "-i",
                                     ts_path,
                                     "-map",
                                     "0:v?",
                                     "-map",
                                     "0:a?",
                                     "-c",
                                     "copy",
                                     "-movflags",
                                     "frag_keyframe+empty_moov+default_base_moof",
                                     "-f",
                                     "mp4",
                                     "pipe:1"};
    if (adts_to_asc) {
        // FFmpeg 5 cannot put ADTS AAC into a fragmented MP4 with an empty moov unless told
        // to convert the headers; the filter refuses other audio codecs, so it is only a retry.
        auto at = std::find(args.begin(), args.end(), "-movflags");
        args.insert(at, {"-bsf:a", "aac_adtstoasc"});
    }
    return args;
}

// Puts `fd` in the place of `target` for the program the child becomes.
bool redirect(int fd, int target) {
    if (fd < 0) return false;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// What the child needs, made before the fork: after it, only calls that are safe in the child of
// a threaded process are made (no allocation, no locks).
struct ChildSetup {
    pid_t parent;
    int output;  // write end of the pipe that becomes FFmpeg's standard output
    int report;  // write end of the pipe on which a failed start reports its errno
    char* const* argv;
};

[[noreturn]] void become_ffmpeg(const ChildSetup& setup) {
    // Dies with the program, however it ends: a conversion nobody reads or ends any more would
    // run for good. (The signal follows the thread that forked, which waits for the child
    // throughout.) Should the program have ended before this took effect, the child has a new
    // parent already and ends here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent) ::_exit(127);
    // A process group of its own: a terminal's Ctrl-C or hang-up reaches the program's group, and
    // the program then saves the recording, which must not lose the conversion it waits for.
    ::setpgid(0, 0);
    // The program's signal handlers are not the child's, not even until the exec (which drops
    // them): every signal comes blocked from the fork and is put back to its default first. An
    // ignored one stays ignored, but for SIGPIPE: as started from a shell, FFmpeg ends when it
    // writes to an output nobody reads any more.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        const bool handled = (current.sa_flags & SA_SIGINFO) ||
                             (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled || signal == SIGPIPE) ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Without every redirection FFmpeg would write into our own standard output, and an empty
    // MP4 would pass for a conversion.
    if (redirect(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0) && redirect(setup.output, 1) &&
        redirect(::open("/dev/null", O_WRONLY | O_CLOEXEC), 2)) {
        ::execvp("ffmpeg", setup.argv);
    }
    const int error = errno;
    (void)!::write(setup.report, &error, sizeof error);
    ::_exit(127);
}

// Blocks every signal on this thread while it lives: a fork made meanwhile runs none of the
// program's handlers before it has put them back to their defaults.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &earlier_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &earlier_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t earlier_;
};

// How one FFmpeg run ended.
enum class Ending {
    success,    // exited with 0
    exit_code,  // exited with another code
    stopped,    // ended by a signal, or killed when the conversion was given up
};

// FFmpeg as our child: its standard output on a pipe to us, tied to our life. A child that was
// not waited for when this ends is killed with its process group and waited for.
class Child {
public:
    static Result<Child> start(const std::string& ts_path, bool adts_to_asc) {
        int out[2], report[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return fail(kNoMp4Stream);
        base::UniqueFd read_end(out[0]), write_end(out[1]);
        if (::pipe2(report, O_CLOEXEC) != 0) return fail(kNoMp4Stream);
        base::UniqueFd report_read(report[0]), report_write(report[1]);

        std::vector<std::string> args = ffmpeg_arguments(ts_path, adts_to_asc);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const ChildSetup setup{::getpid(), write_end.get(), report_write.get(), argv.data()};

        pid_t pid;
        {
            SignalsBlocked blocked;
            pid = ::fork();
            if (pid == 0) become_ffmpeg(setup);
        }
        if (pid < 0) return fail(kFfmpegMissing);
        // Also here, so that the group exists before anything is sent to it.
        ::setpgid(pid, pid);
        Child child(pid, std::move(read_end));
        write_end.reset();
        report_write.reset();
        // The report pipe closes at a successful exec; a failed one writes its errno first.
        int error = 0;
        ssize_t n;
        do {
            n = ::read(report_read.get(), &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n != 0) return fail(kFfmpegMissing);  // the child is waited for as it goes
        // glibc 2.36 declares pidfd_open without C linkage, so the call goes through syscall.
        child.exit_ = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        return child;
    }

    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          out_(std::move(other.out_)),
          exit_(std::move(other.exit_)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        kill_group();
        (void)wait();
    }

    int output() const { return out_.get(); }
    void close_output() { out_.reset(); }

    // Waits until the child has exited, or the conversion is given up (false). Without a way to
    // watch the exit (a kernel older than 5.3) the wait cannot be given up.
    bool wait_exit(GiveUpWatch& give_up) const {
        return !exit_.valid() || give_up.wait_ready(exit_.get());
    }

    // Ends the child and whatever it started; called before it is waited for, while its group
    // surely still exists.
    void kill_group() const { ::kill(-pid_, SIGKILL); }

    // Waits for the child's end and tells how it ended; none when waiting fails.
    std::optional<Ending> wait() {
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(pid_, &status, 0);
        } while (waited < 0 && errno == EINTR);
        pid_ = -1;
        if (waited <= 0) return std::nullopt;
        if (!WIFEXITED(status)) return Ending::stopped;
        return WEXITSTATUS(status) == 0 ? Ending::success : Ending::exit_code;
    }

private:
    Child(pid_t pid, base::UniqueFd out) : pid_(pid), out_(std::move(out)) {}

    pid_t pid_ = -1;
    base::UniqueFd out_;
    base::UniqueFd exit_;  // readable once the child has exited
};

// Copies the child's output into `tmp`, keeping the drive's reserve before every chunk. None when
// the conversion was given up first.
std::optional<Status> copy_output(int from, int tmp, const std::string& folder,
                                  const FreeSpaceFn& free_space, GiveUpWatch& give_up) {
    std::array<char, 65536> buffer;
    for (;;) {
        if (!give_up.wait_ready(from)) return std::nullopt;
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(kFfmpegReadFailed);
        }
        if (n == 0) {
            if (base::full_flush(tmp) != 0) return fail(kDriveMessage);
            return success();
        }
        auto chunk = static_cast<std::size_t>(n);
        if (auto room = ensure_reserve(folder, chunk, free_space); !room) return room;
        if (base::write_all(tmp, std::string_view(buffer.data(), chunk)) != 0) {
            return fail(kDriveMessage);
        }
    }
}

// One FFmpeg run into `tmp`: the copy loop's outcome and how FFmpeg ended.
struct Run {
    Status copied;
    Ending ending;
};

Result<Run> convert_once(const std::string& ts_path, int tmp, const std::string& folder,
                         const FreeSpaceFn& free_space, GiveUpWatch& give_up, bool adts_to_asc) {
    auto started = Child::start(ts_path, adts_to_asc);
    if (!started) return started.failure();
    Child& child = *started;
    auto copied = copy_output(child.output(), tmp, folder, free_space, give_up);
    child.close_output();
    // Given up during the copy or while FFmpeg ends: it is stopped whatever it was doing.
    const bool given_up = !copied || (copied->ok() && !child.wait_exit(give_up));
    if (given_up || !copied->ok()) child.kill_group();
    auto ending = child.wait();
    if (!ending) return fail(kRemuxWaitFailed);
    if (given_up) return Run{success(), Ending::stopped};
    return Run{std::move(*copied), *ending};
}

}  // namespace

Status remux_to_mp4(const std::string& ts_path, const std::string& mp4_path,
                    const FreeSpaceFn& free_space, const base::Interrupt& give_up) {
    auto folder = base::parent_path(ts_path);
    if (!folder || folder->empty()) return fail(kDriveMessage);
    auto created = base::create_temp_file(*folder, 0600);
    if (!std::holds_alternative<base::TempFile>(created)) return fail(kDriveMessage);
    auto tmp = std::move(std::get<base::TempFile>(created));

    auto convert = [&]() -> Status {
        GiveUpWatch watch(give_up);
        if (!watch.valid()) return fail(kNoMp4Stream);
        auto run = convert_once(ts_path, tmp.fd.get(), *folder, free_space, watch, false);
        // Only an FFmpeg that ended with an error code of its own is tried once more.
        if (run && run->copied && run->ending == Ending::exit_code) {
            if (::ftruncate(tmp.fd.get(), 0) != 0 || ::lseek(tmp.fd.get(), 0, SEEK_SET) != 0) {
                return fail(kDriveMessage);
            }
            run = convert_once(ts_path, tmp.fd.get(), *folder, free_space, watch, true);
        }
        if (!run) return run.failure();
        if (!run->copied) return run->copied;
        if (run->ending != Ending::success) return fail(kCodecsNotCopied);
        if (!move_without_replacing(tmp.path, mp4_path)) return fail(kMp4NotCreated);
        return success();
    };
    // The temporary goes on every way out but a finished move, an exception included.
    Status outcome;
    try {
        outcome = convert();
    } catch (...) {
        tmp.fd.reset();
        ::unlink(tmp.path.c_str());
        throw;
    }
    tmp.fd.reset();
    if (!outcome) ::unlink(tmp.path.c_str());
    return outcome;
}

}  // namespace dp::recorder
