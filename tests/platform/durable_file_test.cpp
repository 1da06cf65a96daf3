#include "platform/durable_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Platform {
namespace {

using Testing::ScratchDirectory;

TEST(DurableFile, WriteTruncatesAnExistingFile) {
    const ScratchDirectory dir;
    dir.write("file", "a much longer old content");
    ASSERT_EQ(writeWholeFile(dir / "file", "new"), FileWriteStatus::Written);
    EXPECT_EQ(dir.read("file"), "new");
    EXPECT_EQ(writeWholeFile(dir / "no-such-dir" / "file", "x"), FileWriteStatus::CannotCreate);
}

TEST(DurableFile, FlushReportsItsCodes) {
    const ScratchDirectory dir;
    dir.write("file", "x");
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(static_cast<int>(flushFileDurably(dir / "file")), 0);
    EXPECT_EQ(static_cast<int>(flushFileDurably(dir / "missing")), 1);
    EXPECT_EQ(static_cast<int>(flushFileDurably(dir / "folder")), 1);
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
    std::filesystem::create_directories(dir / "target" / "inside");

    EXPECT_FALSE(replaceFileDurably(dir / "source", dir / "target"));
    EXPECT_EQ(dir.read("source"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
    EXPECT_FALSE(replaceFileDurably(dir / "missing", dir / "other"));
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

}  // namespace
}  // namespace Trelvik::Core::Platform
