/*
 * Exercises child process launching against real shell scripts written to a scratch directory, so
 * the results come from the operating system and not from mocks. Most tests go through a small
 * helper that fills in a request and returns the result; they then check the started flag, exit
 * code and message, or files the child left behind. Signal dispositions and standard descriptors
 * belong to the whole test process, so tests that change them put them back before checking
 * results.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Platform {
namespace {

using Testing::ScratchDirectory;

// Discards output by default, so that a child's text doesn't mix with the test report; a test that
// cares about output passes the mode itself.
ChildProcessResult run(const std::filesystem::path& program, std::vector<std::string> arguments = {},
                       const std::filesystem::path& workingDirectory = {},
                       ChildOutput output = ChildOutput::Discard) {
    return runChildProcess({program, std::move(arguments), workingDirectory, output});
}

TEST(ChildProcess, ReportsTheExitCodeOrTheEndingSignal) {
    const ScratchDirectory dir;
    struct Case {
        const char* body;
        int exitCode;
    };
    // A signal death is reported as 128 plus the signal number: TERM is 15, giving 143, KILL is 9,
    // giving 137, and SEGV is 11, giving 139. The plain exits include 255, the largest status a
    // process can return.
    const Case cases[] = {
        {"exit 0", 0},          {"exit 2", 2},          {"exit 3", 3},          {"exit 255", 255},
        {"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"kill -SEGV $$", 139},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ChildProcessResult result = run(dir.script("child", c.body));
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.message, "");
    }
}

TEST(ChildProcess, StartFailuresAreNotExitCodes) {
    const ScratchDirectory dir;
    const std::filesystem::path script = dir.script("child", "exit 0");
    std::filesystem::create_directory(dir / "folder");
    dir.write("plain", "#!/bin/sh\nexit 0\n");
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::filesystem::path workingDirectory;
        int error;
    };
    // The last case uses a runnable script, so its ENOENT can only come from the working
    // directory. The number ends up in the message, while the exit code stays at -1, a value no
    // real exit status can take.
    const Case cases[] = {
        {"missing program", dir / "missing", {}, ENOENT},
        {"empty path", {}, {}, ENOENT},
        {"directory", dir / "folder", {}, EACCES},
        {"no run bit", dir / "plain", {}, EACCES},
        {"missing working directory", script, dir / "nowhere", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildProcessResult result = run(c.program, {}, c.workingDirectory);
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.exitCode, -1);
        EXPECT_EQ(result.message, "posix_spawn failed: " + std::to_string(c.error));
    }
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
    const ScratchDirectory dir;
    // Brackets around each argument make empty ones and wrong splits visible. The relative name
    // "args" lands in the scratch directory because that is the child's working directory.
    const std::filesystem::path script =
        dir.script("child", R"(for a in "$@"; do printf '[%s]\n' "$a"; done > args)");
    const std::vector<std::string> arguments = {"a b", "", "$(touch injected)", "'\"\\", "*", "x;y>z"};

    const ChildProcessResult result = run(script, arguments, dir.path());

    ASSERT_TRUE(result.started);
    EXPECT_EQ(dir.read("args"), "[a b]\n[]\n[$(touch injected)]\n['\"\\]\n[*]\n[x;y>z]\n");
    // A shell in between would run the touch command and create "injected", or treat ">z" as a
    // redirection and create "z".
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
    EXPECT_FALSE(std::filesystem::exists(dir / "z"));
}

TEST(ChildProcess, RelativeProgramIsFoundFromTheCallersDirectoryNotTheChilds) {
    const ScratchDirectory dir;
    const std::filesystem::path script = dir.script("bin/tool", "pwd > where; printf '%s' \"$0\" > name");
    std::filesystem::create_directory(dir / "work");
    // Relative to the test's own directory, this path would generally lead elsewhere if it were
    // resolved after the child had moved to "work".
    const std::filesystem::path relative = std::filesystem::relative(script, std::filesystem::current_path());
    ASSERT_TRUE(relative.is_relative());

    const ChildProcessResult result = run(relative, {}, dir / "work");

    ASSERT_TRUE(result.started) << result.message;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(dir.read("work/where"), (dir / "work").string() + "\n");
    // The script records $0, the path it was started by, which shows that the relative path was
    // made absolute before launch. The next check compares file identity, so a different spelling
    // of the same path still passes.
    EXPECT_TRUE(std::filesystem::path(dir.read("work/name")).is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(dir.read("work/name"), script));
}

// Points this process's standard output and error at files while it lives.
class CapturedOutput {
public:
    // Duplicates the original descriptors before redirecting, since dup2 closes whatever the
    // target held. Flushing first sends text already buffered by stdio to the old destination
    // instead of the capture file.
    explicit CapturedOutput(const ScratchDirectory& dir)
        : savedOut_(::dup(STDOUT_FILENO)), savedErr_(::dup(STDERR_FILENO)) {
        std::fflush(nullptr);
        redirect(STDOUT_FILENO, dir / "out");
        redirect(STDERR_FILENO, dir / "err");
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    ~CapturedOutput() {
        // Text still buffered belongs to the capture, so it must be flushed before the original
        // descriptors return.
        std::fflush(nullptr);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedErr_);
    }

private:
    static void redirect(int target, const std::filesystem::path& file) {
        // O_TRUNC empties the files on every capture; without it the discard pass would still find
        // "to-out" from the inherit pass. O_CLOEXEC covers only this temporary descriptor, because
        // dup2 leaves the flag off on the target and the child can inherit it.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, target);
        ::close(fd);
    }
    int savedOut_;
    int savedErr_;
};

TEST(ChildProcess, OutputIsSharedOrDiscardedAsAsked) {
    const ScratchDirectory dir;
    const std::filesystem::path script = dir.script("child", "echo to-out; echo to-err >&2");
    for (const ChildOutput output : {ChildOutput::Inherit, ChildOutput::Discard}) {
        const bool shared = output == ChildOutput::Inherit;
        SCOPED_TRACE(shared ? "inherit" : "discard");
        // Declared outside the block so it outlives the capture, which ends before the checks and
        // lets failure reports reach the real output.
        ChildProcessResult result;
        {
            const CapturedOutput captured(dir);
            result = run(script, {}, {}, output);
        }
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(dir.read("out"), shared ? "to-out\n" : "");
        EXPECT_EQ(dir.read("err"), shared ? "to-err\n" : "");
    }
}

// Written from a signal handler, where volatile sig_atomic_t is a type that may be modified
// without undefined behaviour.
volatile sig_atomic_t signalsSeen = 0;

TEST(ChildProcess, WaitingSurvivesSignalsThatInterruptIt) {
    const ScratchDirectory dir;
    // The child signals the runner while the runner waits; without SA_RESTART that interrupts waitpid.
    const std::filesystem::path script =
        dir.script("child", "sleep 0.05; kill -USR1 $PPID; sleep 0.05; exit 7");
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) { signalsSeen = signalsSeen + 1; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const ChildProcessResult result = run(script);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(signalsSeen, 1);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.message, "");
}

// An ignored signal stays ignored across exec, so without a reset the script's kill would do
// nothing and it would reach "exit 0". With the default action restored it dies from TERM, giving
// 128 + 15 = 143. This test calls the runner object instead of the helper, so that route is
// covered too.
TEST(ChildProcess, ChildStartsWithDefaultSignalsEvenWhenTheCallerIgnoresThem) {
    const ScratchDirectory dir;
    const std::filesystem::path script = dir.script("child", "kill -TERM $$; exit 0");
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);

    const ChildProcessResult result = systemChildProcessRunner().run({script, {}, {}, ChildOutput::Discard});
    ::sigaction(SIGTERM, &previous, nullptr);

    EXPECT_EQ(result.exitCode, 128 + SIGTERM);
}

}  // namespace
}  // namespace Trelvik::Core::Platform
