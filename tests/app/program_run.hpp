#pragma once
// Runs a program of the build as a user would and captures what it writes. The argument vector is
// given whole, argv[0] included, so that tests choose the name the program sees; an empty vector
// starts the program without any argument at all.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"

extern char** environ;

namespace Trelvik::Core::Testing {

struct ProgramRun {
    int exitCode = -1;  // -1 when the program did not end normally
    std::string out;
    std::string err;
};

inline ProgramRun runProgram(const std::filesystem::path& program, std::vector<std::string> argv,
                             const std::filesystem::path& workingDirectory = {}) {
    const ScratchDirectory capture;
    const std::string outPath = (capture / "out").string();
    const std::string errPath = (capture / "err").string();

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workingDirectory.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot wait for " + program.string());
        }
    }

    ProgramRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = capture.read("out");
    run.err = capture.read("err");
    return run;
}

}  // namespace Trelvik::Core::Testing
