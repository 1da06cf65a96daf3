/*
 * Keeps only the part after the last directory separator, empty when the path ends in one.
 */
#include "app/main/program_stem.hpp"

#include <filesystem>

namespace Trelvik::Core::Orchestration {

std::string programStem(std::string_view programPath) {
    return std::filesystem::path(programPath).filename().string();
}

}  // namespace Trelvik::Core::Orchestration
