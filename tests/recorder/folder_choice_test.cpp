#include "recorder/folder_choice.h"

#include <gtest/gtest.h>

#include "recorder/recorder_fixture.h"

namespace dp::recorder {
namespace {

class FolderChoiceTest : public test::RecorderFixture {
protected:
    Result<base::Json> choose() { return choose_recording_folder(platform_, recorder_); }
};

TEST(PickedLocalPath, PlainPathsAndLocalFileUrlsOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/media/usb/TV", "/media/usb/TV"},       {"file:///media/usb/My%20TV", "/media/usb/My TV"},
        {"file://localhost/srv/tv", "/srv/tv"},   {"file://nas/srv/tv", std::nullopt},
        {"https://example.com/tv", std::nullopt}, {"smb://nas/share", std::nullopt},
    };
    for (const auto& [picked, expected] : cases) {
        EXPECT_EQ(picked_local_path(picked), expected) << picked;
    }
}

TEST_F(FolderChoiceTest, StoresTheCanonicalFolderAndAnswersIt) {
    std::filesystem::create_directory_symlink(folder_, root_ / "link");
    platform_.picked = (root_ / "link").string();
    auto r = choose();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, base::Json(folder_));
    EXPECT_EQ(catalog().folder, folder_);
    EXPECT_EQ(platform_.picker_title, "Choose Recording Folder");

    // The same folder again saves again and answers it; a cancel changes nothing.
    ASSERT_TRUE(choose().ok());
    platform_.picked.reset();
    r = choose();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(catalog().folder, folder_);
}

TEST_F(FolderChoiceTest, RefusalsLeaveTheStoredFolder) {
    choose_folder(folder_);
    std::filesystem::create_directories(root_ / "other");
    { std::ofstream(root_ / "file.txt") << "x"; }
    struct Case {
        const char* name;
        std::optional<std::string> picked;
        bool picker_throws;
        const char* sentence;
    };
    const Case cases[] = {
        {"vanished folder", (root_ / "gone").string(), false, kCannotOpenFolder},
        {"a file", (root_ / "file.txt").string(), false, kNotLocalFolder},
        {"remote url", std::string("sftp://host/tv"), false, kNotLocalFolder},
        {"picker broken", std::nullopt, true, kPickerFailed},
    };
    for (const auto& c : cases) {
        platform_.picked = c.picked;
        platform_.picker_throws = c.picker_throws;
        auto r = choose();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.sentence) << c.name;
        EXPECT_EQ(catalog().folder, folder_) << c.name;
    }
}

TEST_F(FolderChoiceTest, ARunningRecordingBlocksTheChoiceBeforeAndAfterThePicker) {
    choose_folder(folder_);
    std::filesystem::create_directories(root_ / "other");
    platform_.picked = (root_ / "other").string();

    // Before: no picker is shown.
    auto first = new_recording(folder_ + "/a.ts");
    lock_recorder_state(recorder_)->active.emplace(std::move(first.active));
    EXPECT_EQ(choose().error(), kRecordingRunning);
    EXPECT_EQ(platform_.picks, 0);
    lock_recorder_state(recorder_)->active.reset();

    // After: a recording started while the picker was open wins.
    auto second = new_recording(folder_ + "/b.ts");
    platform_.while_picking = [&] {
        lock_recorder_state(recorder_)->active.emplace(std::move(second.active));
    };
    EXPECT_EQ(choose().error(), kRecordingRunning);
    EXPECT_EQ(platform_.picks, 1);
    EXPECT_EQ(catalog().folder, folder_);
}

}  // namespace
}  // namespace dp::recorder
