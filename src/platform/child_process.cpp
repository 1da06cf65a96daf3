/*
 * Turns a request into one posix_spawn call followed by a blocking waitpid. runChildProcess
 * prepares the program path, attributes and file actions and hands them to spawnAndWait. A failure
 * up to and including the spawn comes back through notStarted; after a successful spawn the result
 * is built by waitForChild and counts as started. The wrappers and the null descriptor are locals
 * of runChildProcess, so they outlive the spawn that reads them and are released on every return
 * path.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file_descriptor.hpp"

// The caller's environment, passed on to the child; POSIX leaves this declaration to the program.
extern char** environ;

namespace Trelvik::Core::Platform {
namespace {

// Takes the error as an argument because the posix_spawn family returns its error number instead
// of setting errno. failure("waitpid", 10) gives "waitpid failed: 10".
std::string failure(const char* operation, int error) {
    return std::string(operation) + " failed: " + std::to_string(error);
}

// Owns one file action list. Copying is deleted because two owners would destroy the same list; a
// failed init is kept in error_ for runChildProcess to report, since the constructor does not
// throw.
class SpawnFileActions {
public:
    SpawnFileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() {
        // Only a list that init accepted may be destroyed.
        if (error_ == 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    int initError() const { return error_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int error_ = 0;
};

// The same ownership scheme for the spawn attributes, with initError() to be checked before get()
// is used.
class SpawnAttributes {
public:
    SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (error_ == 0) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    int initError() const { return error_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    int error_ = 0;
};

// /dev/null opened close-on-exec above the standard descriptors, so that duplicating it onto 1 and
// 2 in the child can never be a no-op on itself.
int openNullDevice() {
    int fd = -1;
    do {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // open takes the lowest free number, so a caller that has closed descriptor 1 can get 1 here.
    // Such a low number is exchanged for the lowest free one from 3 up.
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close may overwrite errno, and runChildProcess reports errno when the duplication failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return high;
}

// The child starts with no blocked signals and default dispositions, whatever the caller ignores.
int resetSignals(posix_spawnattr_t* attributes) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (const int error = ::posix_spawnattr_setsigmask(attributes, &none); error != 0) {
        return error;
    }
    if (const int error = ::posix_spawnattr_setsigdefault(attributes, &all); error != 0) {
        return error;
    }
    // The mask and the default set take effect only when these flags are set. Without them the
    // child would inherit the caller's blocked and ignored signals, both of which survive an exec.
    return ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Reaps the child, so that no zombie remains. started is set before the wait: if waitpid fails,
// for example with ECHILD because the caller ignores SIGCHLD, the result still says the program
// ran, with exitCode at -1 and a message.
ChildProcessResult waitForChild(pid_t pid) {
    ChildProcessResult result;
    result.started = true;
    int status = 0;
    pid_t ended = -1;
    do {
        ended = ::waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0) {
        result.message = failure("waitpid", errno);
        return result;
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL (9) yields 137. A child that itself exits with 137 yields the
        // same number, so the two cannot be told apart here.
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

ChildProcessResult notStarted(std::string message) {
    ChildProcessResult result;
    result.message = std::move(message);
    return result;
}

// Output redirection and the working directory; returns the failure, or an empty text.
std::string addFileActions(posix_spawn_file_actions_t* actions, const ChildProcessRequest& request,
                           int nullDevice) {
    if (request.output == ChildOutput::Discard) {
        // The duplicates on 1 and 2 do not carry the close-on-exec flag, so they stay open in the
        // new program while the original null descriptor is closed by the exec.
        for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
            if (const int error = ::posix_spawn_file_actions_adddup2(actions, nullDevice, target);
                error != 0) {
                return failure("posix_spawn_file_actions_adddup2", error);
            }
        }
    }
    if (!request.workingDirectory.empty()) {
        if (const int error =
                ::posix_spawn_file_actions_addchdir_np(actions, request.workingDirectory.c_str());
            error != 0) {
            return failure("posix_spawn_file_actions_addchdir_np", error);
        }
    }
    return {};
}

// Takes the arguments by value because argv needs pointers to mutable characters. Those pointers
// lead into these strings, which must not be changed or moved until the spawn returns.
ChildProcessResult spawnAndWait(const std::filesystem::path& program, std::vector<std::string> arguments,
                                const posix_spawn_file_actions_t* actions,
                                const posix_spawnattr_t* attributes) {
    std::string programText = program.string();
    std::vector<char*> argv;
    // Two extra slots, for argv[0] and the terminating null pointer: two arguments make four
    // entries.
    argv.reserve(arguments.size() + 2);
    argv.push_back(programText.data());
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn uses the path as given and does not search PATH, unlike posix_spawnp.
    if (const int error = ::posix_spawn(&pid, programText.c_str(), actions, attributes, argv.data(), environ);
        error != 0) {
        return notStarted(failure("posix_spawn", error));
    }
    return waitForChild(pid);
}

class SystemChildProcessRunner final : public IChildProcessRunner {
public:
    ChildProcessResult run(const ChildProcessRequest& request) override { return runChildProcess(request); }
};

}  // namespace

ChildProcessResult runChildProcess(const ChildProcessRequest& request) {
    // Made absolute here, since the child changes directory before it executes the program.
    std::filesystem::path program = request.program;
    // From /work, "tools/run" becomes "/work/tools/run". An empty path is left alone and is
    // refused by the spawn itself.
    if (program.is_relative() && !program.empty()) {
        std::error_code error;
        program = std::filesystem::absolute(program, error);
        if (error) {
            return notStarted(failure("absolute", error.value()));
        }
    }

    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (actions.initError() != 0 || attributes.initError() != 0) {
        return notStarted(failure("posix_spawn_init",
                                  actions.initError() != 0 ? actions.initError() : attributes.initError()));
    }
    if (const int error = resetSignals(attributes.get()); error != 0) {
        return notStarted(failure("posix_spawnattr", error));
    }
    // With inherited output this holds -1, which owns nothing. Otherwise the descriptor stays open
    // in the caller until the child has ended.
    const FileDescriptor nullDevice(request.output == ChildOutput::Discard ? openNullDevice() : -1);
    if (request.output == ChildOutput::Discard && nullDevice.get() < 0) {
        // errno is still the one openNullDevice left, as wrapping a descriptor makes no system
        // call.
        return notStarted(failure("open(/dev/null)", errno));
    }
    if (std::string failed = addFileActions(actions.get(), request, nullDevice.get()); !failed.empty()) {
        return notStarted(std::move(failed));
    }
    return spawnAndWait(program, request.arguments, actions.get(), attributes.get());
}

IChildProcessRunner& systemChildProcessRunner() {
    // Constructed on the first call, which the language makes thread-safe; the runner has no state
    // of its own.
    static SystemChildProcessRunner runner;
    return runner;
}

}  // namespace Trelvik::Core::Platform
