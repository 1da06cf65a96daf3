#pragma once
// Runs a program to its end with its standard output and standard error captured in files, for
// tests that check exactly what a program prints.

#include <filesystem>
#include <string>
#include <vector>

namespace Trelvik::Core::Testing {

struct CapturedRun {
    int exitCode = -1;  // 128 + signal number when a signal ended it
    std::string out;
    std::string err;
};

// The capture files are created in `scratch`, which must exist. Throws when the program cannot start.
CapturedRun runCaptured(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                        const std::filesystem::path& scratch);

}  // namespace Trelvik::Core::Testing
