/*
 * Checks that readArtifactFile returns a file byte for byte, and that a failed open throws a
 * runtime_error carrying the path exactly as the caller spelled it.
 */
#include "app/validation/artifact_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::ScratchDirectory;

TEST(ReadArtifactFile, KeepsEveryByteIncludingCarriageReturns) {
    const ScratchDirectory dir;
    // The explicit length keeps the NUL and the byte after it: two lines of 9 bytes each plus 2
    // make 20.
    const std::string content("{\"a\":1}\r\n{\"b\":2}\r\n\0\xfe", 20);
    dir.write("log.jsonl", content);
    dir.write("empty.jsonl", "");
    EXPECT_EQ(readArtifactFile(dir / "log.jsonl"), content);
    EXPECT_EQ(readArtifactFile(dir / "empty.jsonl"), "");
}

TEST(ReadArtifactFile, NamesThePathAsGivenWhenItCannotOpen) {
    const ScratchDirectory dir;
    std::filesystem::create_directory(dir / "folder");
    const std::filesystem::path folder = dir / "sub" / ".." / "folder";
    // The ".." resolves only once "sub" exists, so this case fails for being a directory and not
    // for being missing.
    std::filesystem::create_directory(dir / "sub");
    for (const std::filesystem::path& path : {std::filesystem::path("missing.json"), folder}) {
        try {
            readArtifactFile(path);
            ADD_FAILURE() << "expected a failure for " << path;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "cannot open artifact: " + path.string());
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
