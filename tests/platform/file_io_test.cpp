/*
 * Checks reading a regular file whole, into a string or a byte vector, and streaming it in pieces
 * through a caller's buffer. Output variables start with stale content, so a read that appended or
 * left them alone would show. Paths that can't be opened as regular files give CannotOpen, and the
 * whole-file read then leaves its output empty.
 */
#include "platform/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Platform {
namespace {

using Testing::ScratchDirectory;

TEST(ReadRegularFile, ReturnsEveryByteUnchanged) {
    const ScratchDirectory dir;
    // The length is explicit because a string built from the bare literal would end at the zero
    // byte, after 10 of the 18 bytes.
    const std::string content("line\r\nzero\0byte\r\n\xff", 18);
    dir.write("data.bin", content);

    std::string text = "stale";
    ASSERT_EQ(readRegularFile(dir / "data.bin", text), FileReadStatus::Read);
    EXPECT_EQ(text, content);

    FileBytes bytes{1, 2, 3};
    ASSERT_EQ(readRegularFile(dir / "data.bin", bytes), FileReadStatus::Read);
    EXPECT_EQ(bytes, FileBytes(content.begin(), content.end()));
}

TEST(ReadRegularFile, ReadsEmptyAndLargeFilesAndFollowsLinks) {
    const ScratchDirectory dir;
    dir.write("empty", "");
    // That is 196615 bytes, so the size isn't a round multiple of a power-of-two block and a lost
    // tail would show.
    const std::string large(3 * 65536 + 7, 'q');
    dir.write("large", large);
    std::filesystem::create_symlink(dir / "large", dir / "link");

    std::string bytes = "stale";
    ASSERT_EQ(readRegularFile(dir / "empty", bytes), FileReadStatus::Read);
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(readRegularFile(dir / "link", bytes), FileReadStatus::Read);
    EXPECT_EQ(bytes, large);
}

TEST(StreamRegularFile, HandsOverEveryByteInOrderThroughTheBuffer) {
    const ScratchDirectory dir;
    std::string content;
    // The text has 10 * 2 + 90 * 3 + 900 * 4 = 3890 bytes: 555 full buffers of 7 and a last piece
    // of 5 if each is filled.
    for (int i = 0; i < 1000; ++i) {
        content += std::to_string(i) + ",";
    }
    dir.write("data", content);
    dir.write("empty", "");

    std::vector<std::uint8_t> buffer(7);
    std::string streamed;
    std::size_t largestPiece = 0;
    const auto collect = [&](std::span<const std::uint8_t> piece) {
        streamed.append(piece.begin(), piece.end());
        largestPiece = std::max(largestPiece, piece.size());
    };
    ASSERT_EQ(streamRegularFile(dir / "data", buffer, collect), FileReadStatus::Read);
    EXPECT_EQ(streamed, content);
    // Equality shows both that no piece exceeds the buffer and that the buffer gets filled at
    // least once.
    EXPECT_EQ(largestPiece, buffer.size());

    streamed.clear();
    ASSERT_EQ(streamRegularFile(dir / "empty", buffer, collect), FileReadStatus::Read);
    // This holds whether an empty file leads to no call of collect or to one with an empty piece.
    EXPECT_TRUE(streamed.empty());
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(streamRegularFile(dir / "folder", buffer, collect), FileReadStatus::CannotOpen);
    EXPECT_EQ(streamRegularFile(dir / "missing", buffer, collect), FileReadStatus::CannotOpen);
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
