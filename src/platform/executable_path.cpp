/*
 * Reads the kernel's link to the running program on each call, caching nothing, and derives the
 * directory from it.
 */
#include "platform/executable_path.hpp"

#include <system_error>

namespace Trelvik::Core::Platform {

std::filesystem::path executablePath() {
    std::error_code error;
    // The error_code overload turns a failed read into an empty path, which executableDirectory
    // tests for.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return path;
}

std::filesystem::path executableDirectory() {
    const std::filesystem::path path = executablePath();
    if (path.empty()) {
        return std::filesystem::current_path();
    }
    return path.parent_path();
}

std::string executableFileName(std::string_view stem) {
    return std::string(stem);
}

}  // namespace Trelvik::Core::Platform
