#include "recorder/transfer/mp4_remux.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/path.h"

extern char** environ;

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

struct Child {
    pid_t pid = -1;
    base::UniqueFd out;
};

// Starts FFmpeg with its standard output on a pipe to us.
Result<Child> start_ffmpeg(const std::string& ts_path, bool adts_to_asc) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(kNoMp4Stream);
    base::UniqueFd read_end(fds[0]);
    base::UniqueFd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return fail(kNoMp4Stream);
    auto destroy = [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_destroy(a); };
    std::unique_ptr<posix_spawn_file_actions_t, decltype(destroy)> actions_owner(&actions, destroy);
    // Without every redirection FFmpeg would write into our own standard output, and an empty
    // MP4 would pass for a conversion.
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) != 0) {
        return fail(kNoMp4Stream);
    }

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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A process group of its own: a terminal's Ctrl-C or hang-up reaches the program's group, and
    // the program then saves the recording, which must not lose the conversion it waits for.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return fail(kNoMp4Stream);
    auto destroy_attributes = [](posix_spawnattr_t* a) { posix_spawnattr_destroy(a); };
    std::unique_ptr<posix_spawnattr_t, decltype(destroy_attributes)> attributes_owner(
        &attributes, destroy_attributes);
    if (posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) != 0 ||
        posix_spawnattr_setpgroup(&attributes, 0) != 0) {
        return fail(kNoMp4Stream);
    }

    pid_t pid;
    int rc = ::posix_spawnp(&pid, "ffmpeg", &actions, &attributes, argv.data(), environ);
    if (rc != 0) return fail(kFfmpegMissing);
    return Child{pid, std::move(read_end)};
}

// Copies the child's output into `tmp`, keeping the drive's reserve before every chunk.
Status copy_output(int from, int tmp, const std::string& folder, const FreeSpaceFn& free_space) {
    std::array<char, 65536> buffer;
    for (;;) {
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

// One FFmpeg run into `tmp`: the copy loop's outcome and whether FFmpeg exited with 0.
struct Run {
    Status copied;
    bool exited_ok = false;
};

Result<Run> convert_once(const std::string& ts_path, int tmp, const std::string& folder,
                         const FreeSpaceFn& free_space, bool adts_to_asc) {
    auto started = start_ffmpeg(ts_path, adts_to_asc);
    if (!started) return started.failure();
    Child& child = *started;
    Run run{copy_output(child.out.get(), tmp, folder, free_space)};
    child.out.reset();
    if (!run.copied) ::kill(child.pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child.pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child.pid) return fail(kRemuxWaitFailed);
    run.exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace

Status remux_to_mp4(const std::string& ts_path, const std::string& mp4_path,
                    const FreeSpaceFn& free_space) {
    auto folder = base::parent_path(ts_path);
    if (!folder || folder->empty()) return fail(kDriveMessage);
    auto created = base::create_temp_file(*folder, 0600);
    if (!std::holds_alternative<base::TempFile>(created)) return fail(kDriveMessage);
    auto tmp = std::move(std::get<base::TempFile>(created));

    auto convert = [&]() -> Status {
        auto run = convert_once(ts_path, tmp.fd.get(), *folder, free_space, false);
        if (run && run->copied && !run->exited_ok) {
            if (::ftruncate(tmp.fd.get(), 0) != 0 || ::lseek(tmp.fd.get(), 0, SEEK_SET) != 0) {
                return fail(kDriveMessage);
            }
            run = convert_once(ts_path, tmp.fd.get(), *folder, free_space, true);
        }
        if (!run) return run.failure();
        if (!run->copied) return run->copied;
        if (!run->exited_ok) return fail(kCodecsNotCopied);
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
