/*
 * Checks creating, replacing and locking on real files, inside a scratch directory made afresh for
 * each test. A return value alone doesn't settle a case: the tests read the files back or look for
 * leftovers, since a refused call must also leave the disk as it was. Replacing and locking are
 * called both as free functions and through systemDurableFileService(), which must behave alike.
 */
#include "platform/durable_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/lock_waiter.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Platform {
namespace {

using Testing::ScratchDirectory;

TEST(DurableFile, WriteCreatesANewFileAndNeverOpensAnExistingName) {
    const ScratchDirectory dir;
    ASSERT_EQ(writeNewFile(dir / "fresh", "new"), FileWriteStatus::Written);
    EXPECT_EQ(dir.read("fresh"), "new");

    dir.write("victim", "the user's own file");
    dir.write("existing", "old");
    std::filesystem::create_symlink(dir / "victim", dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    std::filesystem::create_directory(dir / "folder");
    // A plain existence check follows links and reports "dangling" as absent, so that name shows
    // that the link itself counts as taken.
    for (const char* name : {"existing", "link", "dangling", "folder"}) {
        EXPECT_EQ(writeNewFile(dir / name, "planted"), FileWriteStatus::AlreadyExists) << name;
    }
    EXPECT_EQ(dir.read("victim"), "the user's own file");
    EXPECT_EQ(dir.read("existing"), "old");
    // Creating through the dangling link would have made its target appear here.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_EQ(writeNewFile(dir / "no-such-dir" / "file", "x"), FileWriteStatus::CannotCreate);
}

TEST(DurableFile, ReplaceRenamesOverAnExistingOrMissingTarget) {
    const ScratchDirectory dir;
    dir.write("old", "previous");
    dir.write("first.tmp", "first");
    dir.write("second.tmp", "second");

    ASSERT_TRUE(replaceFileDurably(dir / "first.tmp", dir / "fresh"));
    ASSERT_TRUE(systemDurableFileService().replaceFileDurably(dir / "second.tmp", dir / "old"));
    EXPECT_EQ(dir.read("fresh"), "first");
    EXPECT_EQ(dir.read("old"), "second");
    EXPECT_FALSE(std::filesystem::exists(dir / "first.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "second.tmp"));
}

TEST(DurableFile, ReplaceFailsWithoutTouchingEitherFile) {
    const ScratchDirectory dir;
    dir.write("source", "new");
    // A regular file can't be renamed over a directory, so the replacement fails after its source
    // was found.
    std::filesystem::create_directories(dir / "target" / "inside");

    EXPECT_FALSE(replaceFileDurably(dir / "source", dir / "target"));
    EXPECT_EQ(dir.read("source"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
    EXPECT_FALSE(replaceFileDurably(dir / "missing", dir / "other"));
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

TEST(DurableFile, SecondLockOnADirectoryWaitsForTheFirst) {
    const ScratchDirectory dir;
    std::optional<DirectoryLock> first = lockDirectory(dir.path());
    ASSERT_TRUE(first.has_value());

    std::atomic<bool> secondHeld{false};
    std::thread second([&] {
        const std::optional<DirectoryLock> lock = systemDurableFileService().lockDirectory(dir.path());
        secondHeld = lock.has_value();
    });
    // The waiter must be seen before the first lock goes; otherwise secondHeld could be false
    // merely because the thread hadn't started.
    EXPECT_TRUE(Core::Testing::waitForLockWaiter(dir.path())) << "the second lock never waited";
    EXPECT_FALSE(secondHeld);
    // Release comes before join, because the second thread can't finish while this lock is held.
    first.reset();
    second.join();
    EXPECT_TRUE(secondHeld);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the lock leaves no file behind

    EXPECT_FALSE(lockDirectory(dir / "missing").has_value());
    dir.write("file", "x");
    EXPECT_FALSE(lockDirectory(dir / "file").has_value());
}

}  // namespace
}  // namespace Trelvik::Core::Platform
