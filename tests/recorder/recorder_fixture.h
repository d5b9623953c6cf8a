/*
 * Gives each engine test its own directory tree and drives the recorder against it, with a fake in
 * place of the desktop. SetUp builds the tree and points the data directory at it; after that, the
 * catalog on disk is the shared state, and the helpers change it by loading it, editing the copy
 * and saving it whole. Tests choose a folder and add recordings before calling engine commands,
 * then read back the catalog, the recorder state or the calls the fake platform noted.
 */
#pragma once
// A private data directory, a recording folder and a fake desktop for engine tests. Each test
// runs in its own process, so setting XDG_DATA_HOME here touches no other test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recorder/catalog.h"
#include "recorder/file_names.h"
#include "recorder/platform.h"
#include "recorder/recorder.h"
#include "recorder/recording_task.h"
#include "recorder/transfer/stream_request.h"

namespace dp::recorder::test {

namespace fs = std::filesystem;

// Notes each call and answers from the public switches, which a test sets beforehand. A path is
// noted even when the answer is a refusal.
class FakePlatform : public Platform {
public:
    bool allow_file(const std::string& path) override {
        std::lock_guard lock(mutex_);
        granted.push_back(path);
        return grant_works;
    }
    bool reveal_file(const std::string& path) override {
        std::lock_guard lock(mutex_);
        revealed.push_back(path);
        return reveal_works;
    }
    std::optional<std::string> pick_folder(const std::string& title) override {
        std::lock_guard lock(mutex_);
        ++picks;
        picker_title = title;
        // The hook runs before the result is read, so it may still change picked or picker_throws.
        // It runs with the mutex held, so it must not call this object's methods.
        if (while_picking) while_picking();
        if (picker_throws) throw std::runtime_error("no picker");
        return picked;
    }

    bool grant_works = true;
    bool reveal_works = true;
    bool picker_throws = false;
    std::optional<std::string> picked;
    std::function<void()> while_picking;
    std::vector<std::string> granted, revealed;
    std::string picker_title;
    int picks = 0;

private:
    std::mutex mutex_;
};

class RecorderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("dp-engine-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id and test name may have left.
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "tv");
        // Resolving links needs an existing directory, hence after its creation. The engine treats
        // a folder reached through a symbolic link as unavailable, and the temporary directory may
        // itself be one.
        folder_ = fs::canonical(root_ / "tv").string();
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string catalog_file() const { return *catalog_path(); }

    Catalog catalog() const {
        auto c = load_catalog(catalog_file());
        EXPECT_TRUE(c.ok());
        return c.ok() ? *c : Catalog{};
    }

    // A failed assertion here leaves only this helper; the calling test goes on, marked as failed.
    void save(const Catalog& c) const { ASSERT_TRUE(save_catalog(catalog_file(), c).ok()); }

    void choose_folder(const std::string& folder) {
        auto c = catalog();
        c.folder = folder;
        save(c);
    }

    // Creates `name` in `folder` (the recording folder by default) with `bytes` bytes and
    // registers it in the catalog as the engine does. Answers its path.
    std::string add_recording(const std::string& name, std::size_t bytes,
                              std::optional<std::string> folder = std::nullopt) {
        std::string path = (fs::path(folder.value_or(folder_)) / name).string();
        { std::ofstream(path, std::ios::binary) << std::string(bytes, '\x47'); }
        // The inner block has closed the stream by now, so the identity is taken from the fully
        // written file.
        auto meta = path_metadata(path);
        EXPECT_TRUE(meta.has_value());
        auto c = catalog();
        c.files[path] = file_identity_of(*meta);
        save(c);
        return path;
    }

    static void set_mtime(const std::string& path, long seconds) {
        // Access and modification time are both set; negative seconds, such as -5, lie before
        // 1970.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // A recording of `url` set up as a start leaves it: file created and registered, writer open
    // on a drive with room, the recorder active. `ts_path_` names the new file.
    std::optional<RecordingTask> prepare_recording(const std::string& url, std::string format,
                                                   bool remux,
                                                   std::optional<std::chrono::seconds> duration,
                                                   RecordingLimits limits) {
        auto file = create_recording_file(folder_, "News", "Evening");
        EXPECT_TRUE(file.ok());
        if (!file.ok()) return std::nullopt;
        ts_path_ = file->path;
        auto c = catalog();
        // Must precede open_writer, which takes the file over.
        c.files[ts_path_] = file_identity_of(*file_metadata(file->file.get()));
        save(c);
        auto writer = open_writer(std::move(file->file), folder_, [](const std::string&) {
            return Result<std::uint64_t>(1ull << 40);
        });
        auto client = recording_client(limits);
        EXPECT_TRUE(writer.ok() && client.ok());
        if (!writer.ok() || !client.ok()) return std::nullopt;
        // One call yields both halves: the recorder keeps active, and the task carries the
        // matching stop, done and give_up. Coming after the checks, it leaves the recorder
        // untouched when preparation fails.
        auto signals = new_recording(ts_path_);
        lock_recorder_state(recorder_)->active.emplace(std::move(signals.active));
        return RecordingTask{catalog_file(),
                             ts_path_,
                             std::move(*writer),
                             *base::Url::parse(url),
                             std::move(format),
                             remux,
                             duration,
                             recorder_,
                             std::move(*client),
                             std::move(signals.task.stop),
                             std::move(signals.task.done),
                             std::move(signals.task.give_up)};
    }

    fs::path root_;
    std::string folder_;
    std::string ts_path_;
    Recorder recorder_ = new_recorder();
    FakePlatform platform_;
};

}  // namespace dp::recorder::test
