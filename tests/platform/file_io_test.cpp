#include "platform/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Platform {
namespace {

using Testing::ScratchDirectory;

TEST(ReadRegularFile, ReturnsEveryByteUnchanged) {
    const ScratchDirectory dir;
    const std::string content("line\r\nzero\0byte\r\n\xff", 18);
    dir.write("data.bin", content);

    std::string text = "stale";
    ASSERT_EQ(readRegularFile(dir / "data.bin", text), FileReadStatus::Read);
    EXPECT_EQ(text, content);

    std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_EQ(readRegularFile(dir / "data.bin", bytes), FileReadStatus::Read);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(content.begin(), content.end()));
}

TEST(ReadRegularFile, ReadsEmptyAndLargeFilesAndFollowsLinks) {
    const ScratchDirectory dir;
    dir.write("empty", "");
    const std::string large(3 * 65536 + 7, 'q');
    dir.write("large", large);
    std::filesystem::create_symlink(dir / "large", dir / "link");

    std::string bytes = "stale";
    ASSERT_EQ(readRegularFile(dir / "empty", bytes), FileReadStatus::Read);
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(readRegularFile(dir / "link", bytes), FileReadStatus::Read);
    EXPECT_EQ(bytes, large);
}

TEST(ReadRegularFile, RefusesWhatIsNotAnExistingRegularFile) {
    const ScratchDirectory dir;
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not wait for a writer
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

    for (const char* name : {"missing", "folder", "fifo", "dangling"}) {
        std::string bytes = "stale";
        EXPECT_EQ(readRegularFile(dir / name, bytes), FileReadStatus::CannotOpen) << name;
        EXPECT_TRUE(bytes.empty()) << name;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Platform
