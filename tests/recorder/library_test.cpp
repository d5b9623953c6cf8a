#include "recorder/library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>

#include "base/json.h"
#include "recorder/folder_choice.h"
#include "recorder/recorder_fixture.h"

namespace dp::recorder {
namespace {

using base::to_compact;

class LibraryTest : public test::RecorderFixture {
protected:
    // The three commands that take a name, answering a sentence or the JSON answer.
    std::vector<std::string> by_name(const std::string& name) {
        std::vector<std::string> out;
        using Command = Result<base::Json> (LibraryTest::*)(const std::string&);
        for (Command fn : {&LibraryTest::path_of, &LibraryTest::reveal, &LibraryTest::remove}) {
            auto r = (this->*fn)(name);
            out.push_back(r.ok() ? to_compact(*r) : r.error());
        }
        return out;
    }
    Result<base::Json> path_of(const std::string& n) {
        return recording_path(platform_, recorder_, n);
    }
    Result<base::Json> reveal(const std::string& n) {
        return reveal_recording(platform_, recorder_, n);
    }
    Result<base::Json> remove(const std::string& n) { return delete_recording(recorder_, n); }

    std::string list() {
        auto r = list_recordings(recorder_);
        return r.ok() ? to_compact(*r) : r.error();
    }
    std::string status() {
        auto r = recording_status(recorder_);
        return r.ok() ? to_compact(*r) : r.error();
    }

    // Marks `path` as the file of a running recording.
    void make_active(const std::string& path) {
        auto fresh = new_recording(path);
        task_signals_.emplace(std::move(fresh.task));
        lock_recorder_state(recorder_)->active.emplace(std::move(fresh.active));
    }
    std::optional<RecordingTaskSignals> task_signals_;
};

TEST_F(LibraryTest, WithoutAFolderStatusIsEmptyListIsEmptyAndNamesAskForAFolder) {
    EXPECT_EQ(status(), R"({"folder":null,"active":false,"message":""})");
    EXPECT_EQ(list(), "[]");
    EXPECT_EQ(by_name("x.ts"), std::vector<std::string>(3, kChooseFolderFirst));
    EXPECT_EQ(by_name(".."), std::vector<std::string>(3, kInvalidRecordingName));
}

TEST_F(LibraryTest, RecordingNamesMustBeOnePlainComponent) {
    choose_folder(folder_);
    add_recording("x.ts", 188);
    const std::pair<const char*, const char*> cases[] = {
        {"", kInvalidRecordingName},
        {".", kInvalidRecordingName},
        {"..", kInvalidRecordingName},
        {"a/b", kInvalidRecordingName},
        {"/x.ts", kInvalidRecordingName},
        {"./x.ts", kInvalidRecordingName},
        {"../tv/x.ts", kInvalidRecordingName},
        // A trailing separator passes the name rule but names no regular file.
        {"x.ts/", kRecordingGone},
    };
    for (const auto& [name, sentence] : cases) {
        EXPECT_EQ(by_name(name), std::vector<std::string>(3, sentence)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(folder_ + "/x.ts"));
}

TEST_F(LibraryTest, ANameWithANulByteIsRefusedEvenWhenTheCatalogHoldsIt) {
    choose_folder(folder_);
    auto path = add_recording("a.ts", 188);
    set_mtime(path, 1000);
    // An entry that, cut at its NUL, would lead to a.ts.
    const std::string name = std::string("a.ts") + '\0' + "x";
    auto c = catalog();
    c.files[folder_ + "/" + name] = c.files.at(path);
    save(c);

    EXPECT_EQ(by_name(name), std::vector<std::string>(3, kInvalidRecordingName));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(list(), R"([{"name":"a.ts","bytes":188,"modified":1000}])");
}

TEST_F(LibraryTest, ListsOnlyVerifiedCatalogFilesOfTheFolderNewestFirstThenByNameBytes) {
    choose_folder(folder_);
    set_mtime(add_recording("a.ts", 376), 2000);
    set_mtime(add_recording("B.ts", 188), 2000);  // upper case B sorts before a
    set_mtime(add_recording("new.mp4", 10), 3000);
    set_mtime(add_recording("old.ts", 188), -5);  // before 1970: modified 0, listed last
    add_recording("empty.ts", 0);                 // never verifies
    std::filesystem::create_directories(folder_ + "/sub");
    add_recording("deeper.ts", 188, folder_ + "/sub");
    add_recording("elsewhere.ts", 188, root_.string());
    { std::ofstream(folder_ + "/dropped.ts") << "by hand"; }
    auto replaced = add_recording("replaced.ts", 188);
    std::filesystem::remove(replaced);
    { std::ofstream(replaced) << std::string(188, 'G'); }  // same name, new inode
    // A link in the folder registered with the identity of the file it leads to.
    std::filesystem::create_symlink(folder_ + "/a.ts", folder_ + "/link.ts");
    auto c = catalog();
    c.files[folder_ + "/link.ts"] = c.files.at(folder_ + "/a.ts");
    save(c);

    EXPECT_EQ(list(), R"([{"name":"new.mp4","bytes":10,"modified":3000},)"
                      R"({"name":"B.ts","bytes":188,"modified":2000},)"
                      R"({"name":"a.ts","bytes":376,"modified":2000},)"
                      R"({"name":"old.ts","bytes":188,"modified":0}])");
    EXPECT_EQ(by_name("dropped.ts"), std::vector<std::string>(3, kRecordingGone));
    EXPECT_EQ(by_name("replaced.ts"), std::vector<std::string>(3, kRecordingGone));
    EXPECT_EQ(by_name("link.ts"), std::vector<std::string>(3, kRecordingGone));
}

TEST_F(LibraryTest, CatalogPathsBelongToTheFolderByTheirComponentsWhateverTheirSpelling) {
    choose_folder(folder_);
    // Registered under another spelling of their path: key suffix after the folder, the file
    // the key was meant for (the key itself when none), and whether the file is listed.
    struct Case {
        const char* key;
        const char* file;
        bool listed;
    };
    const Case cases[] = {
        {"/plain.ts", nullptr, true},
        {"/./dot.ts", nullptr, true},
        {"//double.ts", nullptr, true},
        {"/sub/../up.ts", nullptr, false},  // ".." stays a component: the parent is not the folder
        {"glued.ts", nullptr, false},  // a sibling of the folder whose name begins with its name
        // Such a key has the file's components, but the key's own path leads to no regular
        // file, so its identity does not verify.
        {"/slash.ts/", "/slash.ts", false},
        {"/slashdot.ts/.", "/slashdot.ts", false},
    };
    std::filesystem::create_directories(folder_ + "/sub");
    auto c = catalog();
    for (const auto& [key_suffix, file_suffix, listed] : cases) {
        std::string file = folder_ + (file_suffix ? file_suffix : key_suffix);
        { std::ofstream(file, std::ios::binary) << std::string(188, 'G'); }
        set_mtime(file, 1000);
        c.files[folder_ + key_suffix] = file_identity_of(*path_metadata(file));
    }
    save(c);
    EXPECT_EQ(list(), R"([{"name":"dot.ts","bytes":188,"modified":1000},)"
                      R"({"name":"double.ts","bytes":188,"modified":1000},)"
                      R"({"name":"plain.ts","bytes":188,"modified":1000}])");
}

TEST_F(LibraryTest, TheActiveRecordingIsNeverListedOrTouched) {
    choose_folder(folder_);
    auto path = add_recording("live.ts", 188);
    make_active(path);
    EXPECT_EQ(list(), "[]");
    EXPECT_EQ(by_name("live.ts"), std::vector<std::string>(3, kStopThisRecordingFirst));
    EXPECT_EQ(status().find(R"("active":true)") != std::string::npos, true);

    // While still empty, the identity check comes first.
    auto empty = add_recording("starting.ts", 0);
    lock_recorder_state(recorder_)->active.reset();
    make_active(empty);
    EXPECT_EQ(by_name("starting.ts"), std::vector<std::string>(3, kRecordingGone));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(platform_.granted.empty());
    EXPECT_TRUE(platform_.revealed.empty());
}

TEST_F(LibraryTest, AnUnpluggedFolderIsUnavailableUntilItReturnsAtTheSamePath) {
    choose_folder(folder_);
    add_recording("a.ts", 188);
    std::filesystem::rename(folder_, folder_ + "-away");
    EXPECT_EQ(list(), kFolderUnavailable);
    EXPECT_EQ(by_name("a.ts"), std::vector<std::string>(3, kFolderUnavailable));
    EXPECT_NE(status().find(folder_), std::string::npos);  // still reported as stored

    // A folder reached through a symbolic link is not its own canonical form.
    std::filesystem::create_directory_symlink(folder_ + "-away", folder_);
    EXPECT_EQ(list(), kFolderUnavailable);
    std::filesystem::remove(folder_);

    std::filesystem::rename(folder_ + "-away", folder_);
    EXPECT_NE(list().find("a.ts"), std::string::npos);
}

// The listing is kept while nothing it came from changed; every change a user or the engine
// can make must show at the next refresh all the same.
TEST_F(LibraryTest, EveryChangeShowsAtTheNextListingThoughAnUnchangedOneIsKept) {
    choose_folder(folder_);
    auto a = add_recording("a.ts", 188);
    auto b = add_recording("b.ts", 188);
    auto c = add_recording("c.ts", 188);
    set_mtime(a, 1000);
    set_mtime(b, 2000);
    set_mtime(c, 3000);
    // What a listing without anything kept answers now.
    auto fresh = [&] {
        auto entries = list_library(catalog(), std::nullopt);
        EXPECT_TRUE(entries.ok());
        base::Json out = base::Json::array();
        for (const auto& e : *entries) out.push_back(library_entry_json(e));
        return to_compact(out);
    };
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"nothing", [] {}},
        {"bytes appended", [&] { std::ofstream(a, std::ios::app) << std::string(188, 'G'); }},
        {"times set", [&] { set_mtime(a, 4000); }},
        {"emptied", [&] { std::filesystem::resize_file(b, 0); }},
        {"removed", [&] { std::filesystem::remove(a); }},
        {"replaced by a new file",
         [&] {
             std::filesystem::remove(c);
             std::ofstream(c, std::ios::binary) << std::string(188, 'G');
         }},
        {"registered anew", [&] { add_recording("c.ts", 188); }},
        {"moved out", [&] { std::filesystem::rename(c, root_ / "c.ts"); }},
        {"a new recording", [&] { add_recording("d.ts", 376); }},
        {"folder replaced",
         [&] {
             std::filesystem::rename(folder_, folder_ + "-old");
             std::filesystem::create_directory(folder_);
         }},
        {"folder back",
         [&] {
             std::filesystem::remove(folder_);
             std::filesystem::rename(folder_ + "-old", folder_);
         }},
    };
    std::string before = list();
    for (const auto& [what, change] : changes) {
        change();
        std::string now = list();
        EXPECT_EQ(now, fresh()) << what;
        EXPECT_EQ(list(), now) << what;  // kept while nothing changes
        if (std::string(what) != "nothing") {
            EXPECT_NE(now, before) << what;
        }
        before = now;
    }

    // The active recording leaves and rejoins the list.
    make_active(folder_ + "/d.ts");
    EXPECT_EQ(list().find("d.ts"), std::string::npos);
    lock_recorder_state(recorder_)->active.reset();
    EXPECT_EQ(list(), before);
}

TEST_F(LibraryTest, PathGrantsExactlyTheFileAndRevealShowsIt) {
    choose_folder(folder_);
    auto path = add_recording("a.ts", 188);
    auto answer = path_of("a.ts");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, base::Json(path));
    EXPECT_EQ(platform_.granted, std::vector<std::string>{path});
    ASSERT_TRUE(reveal("a.ts").ok());
    EXPECT_EQ(platform_.revealed, std::vector<std::string>{path});

    platform_.grant_works = false;
    platform_.reveal_works = false;
    EXPECT_EQ(path_of("a.ts").error(), kCannotPlay);
    EXPECT_EQ(reveal("a.ts").error(), kCannotReveal);
}

TEST_F(LibraryTest, DeleteRemovesFileAndEntryAndAFailedSaveLeavesOnlyAStaleEntry) {
    choose_folder(folder_);
    auto a = add_recording("a.ts", 188);
    auto b = add_recording("b.ts", 188);
    ASSERT_TRUE(remove("a.ts").ok());
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(catalog().files.count(a), 0u);
    EXPECT_EQ(by_name("a.ts"), std::vector<std::string>(3, kRecordingGone));

    // The file goes, the save fails: the answer is the save's sentence.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {
    }, tiny{1, 1};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    tiny.rlim_max = saved.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    auto r = remove("b.ts");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kCatalogWriteFailed);
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_EQ(catalog().files.count(b), 1u);
    EXPECT_EQ(list(), "[]");
    EXPECT_EQ(by_name("b.ts"), std::vector<std::string>(3, kRecordingGone));
}

TEST_F(LibraryTest, ADamagedCatalogFailsEveryCommandAndIsLeftAlone) {
    choose_folder(folder_);
    { std::ofstream(catalog_file()) << "{\"files\":{}"; }
    EXPECT_EQ(status(), kCatalogUnreadable);
    EXPECT_EQ(list(), kCatalogUnreadable);
    EXPECT_EQ(by_name("a.ts"), std::vector<std::string>(3, kCatalogUnreadable));
    platform_.picked = folder_;
    EXPECT_EQ(choose_recording_folder(platform_, recorder_).error(), kCatalogUnreadable);
    std::ifstream in(catalog_file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"files\":{}");
}

}  // namespace
}  // namespace dp::recorder
