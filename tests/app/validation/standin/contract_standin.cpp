// Test-only stand-in for the separately shipped contract executables. Tests link it into a temporary
// binary directory under the names of the contract table. When started it
//   - appends one line to "calls.log" next to itself: its name, then " arguments", " directory" or
//     " output" for each thing the suite got wrong (arguments given, a working directory other than
//     its own directory, standard output or error not on /dev/null);
//   - exits with 3 when anything was wrong, else as "<name>.exit" next to it says: a decimal code,
//     or "abort" to end by SIGABRT; 0 when there is no such file.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool onNullDevice(int fd) {
    struct stat device {};
    struct stat null {};
    return ::fstat(fd, &device) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(device.st_mode) &&
           device.st_rdev == null.st_rdev;
}

bool inDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::current_path(), directory, error) && !error;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) {
        return 4;
    }
    const std::filesystem::path self(argv[0]);
    const std::filesystem::path directory = self.parent_path();
    const std::string name = self.filename().string();

    std::string problems;
    if (argc != 1) {
        problems += " arguments";
    }
    if (!inDirectory(directory)) {
        problems += " directory";
    }
    if (!onNullDevice(1) || !onNullDevice(2)) {
        problems += " output";
    }
    std::ofstream(directory / "calls.log", std::ios::app) << name << problems << "\n";
    if (!problems.empty()) {
        return 3;
    }

    std::ifstream exitFile(directory / (name + ".exit"));
    std::string code;
    if (!(exitFile >> code)) {
        return 0;
    }
    if (code == "abort") {
        std::abort();
    }
    return std::stoi(code);
}
