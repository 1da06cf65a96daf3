/*
 * Starts a child with its standard output and error sent to two files of fixed name in the scratch
 * directory, waits for it to end, then reads both files back. With files, a child that prints a
 * lot cannot block on a full pipe. Runs at the same time need separate scratch directories.
 */
#include "captured_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace Trelvik::Core::Testing {
namespace {

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

CapturedRun runCaptured(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                        const std::filesystem::path& scratch) {
    const std::filesystem::path outFile = scratch / "captured.out";
    const std::filesystem::path errFile = scratch / "captured.err";
    // argv points into these strings, so they must outlive the spawn and the vector must not grow
    // once the pointers are taken.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    int status = 0;
    // A signal handler can interrupt the wait before the child has ended, so the wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CapturedRun run;
    // An end by signal 9 gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readAll(outFile);
    run.err = readAll(errFile);
    return run;
}

}  // namespace Trelvik::Core::Testing
