/*
 * Compares the reported program path and directory with the build tree's location of this test
 * binary, and checks that file names gain no suffix.
 */
#include "platform/executable_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace Trelvik::Core::Platform {
namespace {

TEST(ExecutablePath, NamesThisTestProgramAndItsDirectory) {
    // canonical resolves links and throws if the binary isn't there.
    const std::filesystem::path expected = std::filesystem::canonical(
        std::filesystem::path(QUELNA_BINARY_DIR) / "tests" / "quelna_platform_tests");
    EXPECT_EQ(executablePath(), expected);
    EXPECT_EQ(executableDirectory(), expected.parent_path());
}

TEST(ExecutablePath, FileNamesCarryNoExtension) {
    EXPECT_EQ(executableFileName("quelna_tool"), "quelna_tool");
    EXPECT_EQ(executableFileName("tool.exe"), "tool.exe");
}

}  // namespace
}  // namespace Trelvik::Core::Platform
