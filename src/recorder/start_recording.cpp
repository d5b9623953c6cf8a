#include "recorder/start_recording.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "base/runtime.h"
#include "recorder/catalog.h"
#include "recorder/file_names.h"
#include "recorder/folder_choice.h"
#include "recorder/library.h"
#include "recorder/recording_task.h"

namespace dp::recorder {
namespace {

// Adds the new file to the catalog and saves it; on failure the writer, and so the file, closes.
Result<RecordingWriter> remember_recording_file(Catalog catalog, const std::string& catalog_path,
                                                const std::string& path,
                                                const FileIdentity& identity,
                                                RecordingWriter writer) {
    catalog.files[path] = identity;
    auto saved = save_catalog(catalog_path, catalog);
    if (!saved) return saved.failure();
    return writer;
}

// Undoes a start whose task got no thread, as a start failing after its file was made leaves
// things: the file stays, empty and closed, but leaves the catalog, and the recorder reads as
// before. Should the catalog not load or save, the entry stays; an empty file never verifies, so
// the library does not list it either way.
void forget_unstarted_recording(const Recorder& recorder, RecordingTask& task,
                                std::string message_before) {
    auto guard = lock_recorder_state(recorder);
    task.writer.file.reset();
    if (auto catalog = load_catalog(task.catalog_path)) {
        if (auto entry = catalog->files.find(task.ts_path); entry != catalog->files.end()) {
            catalog->files.erase(entry);
            (void)save_catalog(task.catalog_path, *catalog);
        }
    }
    guard->message = std::move(message_before);
    guard->active.reset();
    // A stop that came meanwhile waits for this.
    task.done.send(true);
}

bool supported_choice(const StartRequest& request) {
    if (request.durationMinutes) {
        auto m = *request.durationMinutes;
        if (m != 30 && m != 60 && m != 120 && m != 180) return false;
    }
    return request.format == "ts" || request.format == "hls";
}

}  // namespace

Result<base::Url> validate_stream_url(const base::Url& url) {
    if (url.scheme() != "https" || url.hostname().empty()) return fail(kStreamNotHttps);
    return url;
}

Status start_recording_checked(service::Service& service, const Recorder& recorder,
                               const StartRequest& request, const StartOptions& options) {
    auto parsed = base::Url::parse(request.url);
    if (!parsed) return fail(kInvalidStreamAddress);

    std::exception_ptr not_started;
    {
        auto state = service.lock_state();
        if (!state) return state.failure();
        auto& service_state = **state;
        auto origin = parsed->origin();
        if (service_state.update_in_progress || !service_state.connected_panel_origin || !origin ||
            origin->serialize() != *service_state.connected_panel_origin) {
            return fail(kStreamNotAllowed);
        }
        auto where = catalog_path();
        if (!where) return where.failure();
        // The service mutex stays held until the recording task has been started.
        try {
            return begin_recording(recorder, *where, request, *parsed, options);
        } catch (const TaskNotStarted&) {
            not_started = std::current_exception();
        }
    }
    // The start changed nothing of the service state, so the failure goes on only once the
    // guard is released normally: unwinding through it would mark that state failed and
    // refuse every later lookup, start and update.
    std::rethrow_exception(not_started);
}

Status begin_recording(const Recorder& recorder, const std::string& catalog_file,
                       const StartRequest& request, const base::Url& stream_url,
                       const StartOptions& options) {
    std::shared_ptr<RecordingTask> task;
    std::string message_before;
    {
        auto guard = lock_recorder_state(recorder);
        // Once the program's end is decided a new recording would be cut off by it; the answer
        // is the one a start gets while a recording is saved for that end.
        if (guard->active || guard->ending) return fail(kRecordingRunning);
        if (request.maxConnections == 0 || request.activeConnections >= request.maxConnections) {
            return fail(kConnectionLimit);
        }
        if (!supported_choice(request)) return fail(kUnsupportedChoice);
        auto url = validate_stream_url(stream_url);
        if (!url) return url.failure();
        auto client = recording_client(options.limits);
        if (!client) return client.failure();
        auto catalog = load_catalog(catalog_file);
        if (!catalog) return catalog.failure();
        auto folder = require_recording_folder(*catalog);
        if (!folder) return folder.failure();
        auto room = ensure_reserve(*folder, kPacketSize, options.free_space);
        if (!room) return room.failure();

        // From here on the new file exists; a failure leaves it empty and unregistered.
        auto file = create_recording_file(*folder, request.channel, request.program);
        if (!file) return file.failure();
        auto metadata = file_metadata(file->file.get());
        if (!metadata) return fail(kDriveMessage);
        FileIdentity identity = file_identity_of(*metadata);
        auto writer = open_writer(std::move(file->file), *folder, options.free_space);
        if (!writer) return writer.failure();
        auto remembered = remember_recording_file(std::move(*catalog), catalog_file, file->path,
                                                  identity, std::move(*writer));
        if (!remembered) return remembered.failure();

        auto signals = new_recording(file->path);
        guard->active.emplace(std::move(signals.active));
        message_before = std::exchange(guard->message, kRecordingStarted);
        std::optional<std::chrono::seconds> duration;
        if (request.durationMinutes) duration = std::chrono::minutes(*request.durationMinutes);
        // Braces, not parentheses: clang 14 (the fuzz build) cannot construct an aggregate
        // from a parenthesised list.
        task = std::make_shared<RecordingTask>(RecordingTask{
            catalog_file, file->path, std::move(*remembered), *url, request.format, request.remux,
            duration, recorder, std::move(*client), std::move(signals.task.stop),
            std::move(signals.task.done), std::move(signals.task.give_up)});
    }
    // Started after the recorder mutex is released and before the service mutex is.
    try {
        base::task_pool().spawn([task] { run_recording_task(std::move(*task)); });
    } catch (const std::system_error&) {
        forget_unstarted_recording(recorder, *task, std::move(message_before));
        throw TaskNotStarted();
    }
    return success();
}

}  // namespace dp::recorder
