/*
 * Checks that programStem returns what follows the last slash of a path, with leading and inner
 * dots kept.
 */
#include "app/main/program_stem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

TEST(ProgramStem, IsTheFileNameWithEveryDotKept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/quelna/bin/quelna_system_inspect", "quelna_system_inspect"},
        {"quelna_system_run", "quelna_system_run"},
        {"./quelna_system_run.test", "quelna_system_run.test"},
        {"bin/.hidden", ".hidden"},
        {"bin//tool", "tool"},
        {"bin/", ""},
        {"", ""},
    };
    // A path that ends in a slash and an empty path both give an empty stem rather than an error.
    for (const auto& [path, stem] : cases) {
        EXPECT_EQ(programStem(path), stem) << path;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
