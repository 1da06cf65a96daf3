#pragma once
// Runs another program as a child process and waits for it to end. The program is started directly
// by path with an argument vector (no shell is involved, so nothing in a path or an argument is
// interpreted). The caller chooses whether the child's standard output and standard error are
// discarded or shared with the caller; standard input is always shared.
//
// Platform failures never throw: a program that could not be started comes back with `started`
// false and a message, so that callers can tell "did not run" apart from any exit code.
// IChildProcessRunner lets callers be tested with a fake that injects such failures;
// systemChildProcessRunner() is the real one and lives for the whole process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Trelvik::Core::Platform {

enum class ChildOutput : std::uint8_t {
    Inherit = 0,  // the child writes to the caller's standard output and standard error
    Discard = 1,  // both go to /dev/null
};

struct ChildProcessRequest {
    // A relative path is taken against the caller's current directory, even when the child is given
    // another working directory.
    std::filesystem::path program;
    std::vector<std::string> arguments;      // argv[1..]; argv[0] is the program's path
    std::filesystem::path workingDirectory;  // empty: the caller's current directory
    ChildOutput output = ChildOutput::Inherit;
};

struct ChildProcessResult {
    bool started = false;  // the program was started; when false, `message` says why
    // The child's exit status, or 128 + the signal number when a signal ended it; -1 when the
    // child did not start or its end could not be read.
    int exitCode = -1;
    std::string message;  // empty, or the platform failure: the operation, " failed: " and errno
};

// Blocks until the child has ended; there is no time limit.
ChildProcessResult runChildProcess(const ChildProcessRequest& request);

class IChildProcessRunner {
public:
    virtual ~IChildProcessRunner() = default;
    virtual ChildProcessResult run(const ChildProcessRequest& request) = 0;
};

IChildProcessRunner& systemChildProcessRunner();

}  // namespace Trelvik::Core::Platform
