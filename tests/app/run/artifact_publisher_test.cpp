/*
 * Exercises the publication of a file through a temporary that is written beside the target and
 * then renamed over it, checking both the result and what remains in the directory when a step
 * fails. Most tests publish into a scratch directory and compare its whole tree through listTree,
 * so a leftover temporary shows up as an extra entry. FaultyFiles stands between the publisher and
 * the platform services to fail one step or to record the paths used, and outcomeOf turns an
 * exception into a string to compare. Tests that depend on permissions run the publication in a
 * forked child, which sends that string back over a pipe.
 */
#include "app/run/artifact_publisher.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process_id.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Testing::ScratchDirectory;

// Every entry below `dir`, as paths relative to it.
std::vector<std::string> listTree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(entry.path().lexically_relative(dir).string());
    }
    // Directory iteration has no specified order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// CannotCreate, ShortWrite and CannotSync act in writeNewFile, Rename in replaceFileDurably and
// Lock in lockDirectory. With None, FaultyFiles only records paths and runs the hook.
enum class Fault { None, CannotCreate, ShortWrite, CannotSync, Rename, Lock };

// Runs the real services, except for the one step told to fail. A short write leaves a partial
// temporary file behind, as a full disk would; a failed flush or rename leaves the complete one.
class FaultyFiles final : public Platform::IDurableFileService {
public:
    explicit FaultyFiles(Fault fault) : fault_(fault) {}

    Platform::FileWriteStatus writeNewFile(const fs::path& file, std::string_view bytes) override {
        // Recorded before any fault applies, so a refused name counts as an attempt too; the test
        // of taken names reads the skipped candidates from here.
        written.push_back(file);
        switch (fault_) {
            case Fault::CannotCreate:
                return Platform::FileWriteStatus::CannotCreate;
            case Fault::ShortWrite:
                // Half the bytes, rounded down, go into a real file: of the 24 bytes in "the new
                // complete content", 12 are left for the publisher to clean up. The real status is
                // dropped in favour of the failure reported below.
                Platform::writeNewFile(file, bytes.substr(0, bytes.size() / 2));
                return Platform::FileWriteStatus::CannotWrite;
            case Fault::CannotSync:
                Platform::writeNewFile(file, bytes);
                return Platform::FileWriteStatus::CannotSync;
            default:
                return Platform::writeNewFile(file, bytes);
        }
    }

    bool replaceFileDurably(const fs::path& source, const fs::path& target) override {
        replaced.push_back(source);
        // Checked before the hook, so beforeReplace does not run when the rename itself is the
        // fault.
        if (fault_ == Fault::Rename) {
            return false;
        }
        if (beforeReplace) {
            beforeReplace();
        }
        return Platform::replaceFileDurably(source, target);
    }

    std::optional<Platform::DirectoryLock> lockDirectory(const fs::path& directory) override {
        if (fault_ == Fault::Lock) {
            return std::nullopt;
        }
        return Platform::lockDirectory(directory);
    }

    // The paths of the writeNewFile calls, in call order; a test may clear the list to look at one
    // publication alone.
    std::vector<fs::path> written;
    std::vector<fs::path> replaced;
    // Runs after the temporary is complete and before the real rename, which lets a test change
    // the directory between the two. Left empty, it is skipped.
    std::function<void()> beforeReplace;

private:
    Fault fault_;
};

// "published", or the message of what the publication raised.
std::string outcomeOf(const std::function<void()>& publish) {
    try {
        publish();
        return "published";
    } catch (const std::exception& error) {
        // A filesystem_error arrives here as well, since it derives from std::exception, so its
        // text can be searched like any other message.
        return error.what();
    }
}

// Serves as both user and group id. The kernel works with the numbers alone, so no account with
// this id has to exist.
constexpr uid_t kNobody = 65534;

// The outcome of `publish` run in a child process under `mask`, as a user without privileges: the
// tests may run as root, whom no permission stops. `directory` is handed to that user, who may then
// change its permissions, and its parent opened to passing through.
std::string outcomeAsUnprivilegedUser(const fs::path& directory, mode_t mask,
                                      const std::function<void()>& publish) {
    const bool root = ::geteuid() == 0;
    // Done before the fork, while the process still has root's right to give files away. Without
    // root there is nothing to hand over, and the child simply runs as the current user.
    if (root && ::chown(directory.c_str(), kNobody, kNobody) != 0) {
        throw std::runtime_error("cannot hand the directory over");
    }
    // Setting the full mode on each call also undoes what an earlier call left behind: the test of
    // unwritable directories passes the same directory twice.
    fs::permissions(directory, fs::perms::all);
    fs::permissions(directory.parent_path(), fs::perms::others_exec, fs::perm_options::add);
    int channel[2];
    if (::pipe(channel) != 0) {
        throw std::runtime_error("cannot open a pipe");
    }
    // A separate process is needed because giving up root cannot be undone and the umask belongs
    // to the whole process; neither may leak into the tests that follow.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The group has to go first: once the user id is dropped, the process no longer has the
        // right to change its group.
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(2);
        }
        ::umask(mask);
        // Catching the exception here keeps it from unwinding into the test framework's frames,
        // which the child has inherited. The child then leaves through _exit, so the parent's
        // destructors, exit handlers and buffered output do not run a second time.
        const std::string outcome = outcomeOf(publish);
        const bool sent =
            ::write(channel[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(channel[1]);
    std::string outcome;
    char piece[256];
    // End of file arrives only because the parent has closed its own write end; otherwise the last
    // read would wait forever. Reading before waitpid also keeps the child from blocking on a full
    // pipe while the parent waits for it.
    for (ssize_t got; (got = ::read(channel[0], piece, sizeof piece)) > 0;) {
        outcome.append(piece, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The message carries the raw wait status, not the exit code: on Linux an exit with 3 appears
    // as 768, which is 3 shifted left by eight bits.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed with status " + std::to_string(status);
    }
    return outcome;
}

TEST(PublishArtifactAtomically, CreatesMissingDirectoriesAndLeavesOnlyTheTarget) {
    const ScratchDirectory dir;
    const fs::path target = dir / "a" / "b" / "c" / "file.json";
    publishArtifactAtomically(target, "{\"x\":1}\n");
    EXPECT_EQ(dir.read("a/b/c/file.json"), "{\"x\":1}\n");
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/file.json"}));
}

TEST(PublishArtifactAtomically, EmptyContentGivesAnEmptyFile) {
    const ScratchDirectory dir;
    // Older, longer content comes first, so the test tells an emptied target from one that was
    // left as it was.
    dir.write("out/report.json", "old report");
    publishArtifactAtomically(dir / "out" / "report.json", "");
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "report.json"));
    EXPECT_EQ(fs::file_size(dir / "out" / "report.json"), 0u);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"out", "out/report.json"}));
}

TEST(PublishArtifactAtomically, TemporaryNamesCarryProcessIdAndConsecutiveCounters) {
    EXPECT_EQ(temporaryPublishPath("out/runtime.json", 4242, 3), fs::path("out/runtime.json.tmp.4242.3"));

    const ScratchDirectory dir;
    const fs::path target = dir / "runtime.json";
    FaultyFiles files(Fault::None);
    publishArtifactAtomically(target, "first", files);
    publishArtifactAtomically(target, "second", files);

    EXPECT_EQ(dir.read("runtime.json"), "second");
    ASSERT_EQ(files.written.size(), 2u);
    const std::string prefix = target.string() + ".tmp." + std::to_string(Platform::currentProcessId()) + ".";
    const std::string first = files.written[0].string();
    const std::string second = files.written[1].string();
    // An assertion rather than an expectation, because the substr calls below need names at least
    // as long as the prefix. The counter's starting value is not assumed, only that the second is
    // one above the first.
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
    EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
    // The paths renamed are the paths written, in the same order.
    EXPECT_EQ(files.replaced, files.written);
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"runtime.json"});
}

TEST(PublishArtifactAtomically, TargetWithoutDirectoryPartIsAFilesystemError) {
    // A bare name would land in the current directory, so the process id keeps it apart from files
    // already there or from a parallel run.
    const std::string name = "quelna-bare-target-" + std::to_string(Platform::currentProcessId()) + ".json";
    try {
        publishArtifactAtomically(name, "x");
        FAIL() << "expected a filesystem error";
    } catch (const fs::filesystem_error& error) {
        // Only the function's name is looked for, since the rest of the wording belongs to the
        // standard library.
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(name));
}

TEST(PublishArtifactAtomically, DirectoryAtTheTargetFailsAndLeavesNothingBehind) {
    const ScratchDirectory dir;
    // A file cannot be renamed over a directory, so this reaches a real rename failure without
    // FaultyFiles. The entry inside shows that the directory's contents survive.
    fs::create_directories(dir / "out" / "preflight.json" / "inside");
    try {
        publishArtifactAtomically(dir / "out" / "preflight.json", "{}\n");
        FAIL() << "expected the publication to fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cannot atomically publish system artifact");
    }
    EXPECT_EQ(listTree(dir.path()),
              (std::vector<std::string>{"out", "out/preflight.json", "out/preflight.json/inside"}));
}

TEST(PublishArtifactAtomically, FailedStepRemovesTheTemporaryAndKeepsTheOldTarget) {
    struct Case {
        Fault fault;
        const char* message;
    };
    for (const Case& c : {Case{Fault::CannotCreate, "cannot create system artifact"},
                          Case{Fault::ShortWrite, "cannot flush system artifact"},
                          Case{Fault::CannotSync, "cannot atomically publish system artifact"},
                          Case{Fault::Rename, "cannot atomically publish system artifact"}}) {
        SCOPED_TRACE(c.message);
        // Each case gets a fresh directory, so a leftover of one cannot hide in or disturb the
        // next.
        const ScratchDirectory dir;
        dir.write("out/runtime.json", "previous run");
        FaultyFiles files(c.fault);
        EXPECT_EQ(outcomeOf([&] {
                      publishArtifactAtomically(dir / "out" / "runtime.json", "the new complete content",
                                                files);
                  }),
                  c.message);
        EXPECT_EQ(dir.read("out/runtime.json"), "previous run");
        EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"out", "out/runtime.json"}));
    }
}

// Whatever lies at the next temporary names (a link to a file of the user's, a dangling link, a file)
// is skipped and left alone; the publication takes the first free name.
TEST(PublishArtifactAtomically, NamesTakenAtTheTemporaryPathAreSkippedAndNeverFollowed) {
    const ScratchDirectory dir;
    dir.write("victim", "the user's own file");
    FaultyFiles files(Fault::None);
    publishArtifactAtomically(dir / "out" / "preflight.json", "first", files);
    const std::string used = files.written.back().string();
    // The counter follows the last dot. If the first publication used a name ending in ".7", next
    // is 8 and planted(0) to planted(3) stand for counters 8 to 11.
    const std::uint64_t next = std::stoull(used.substr(used.rfind('.') + 1)) + 1;
    const auto planted = [&](std::uint64_t offset) {
        return temporaryPublishPath(dir / "out" / "preflight.json", Platform::currentProcessId(),
                                    next + offset);
    };
    fs::create_symlink(dir / "victim", planted(0));
    // A check that follows links would take this name for free, and a creation that follows them
    // would make "nowhere"; the expectation on that path below catches it.
    fs::create_symlink(dir / "nowhere", planted(1));
    dir.write(planted(2).lexically_relative(dir.path()), "someone else's");

    files.written.clear();
    publishArtifactAtomically(dir / "out" / "preflight.json", "second", files);
    // Three refused names and one accepted: each attempt advances the counter by one, and a
    // refusal leads to the next name instead of an error.
    EXPECT_EQ(files.written, (std::vector<fs::path>{planted(0), planted(1), planted(2), planted(3)}));
    EXPECT_EQ(dir.read("victim"), "the user's own file");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(ScratchDirectory::readFile(planted(2)), "someone else's");
    // symlink_status does not follow links, so a target that had become a link to a regular file
    // would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out" / "preflight.json")));
    EXPECT_EQ(dir.read("out/preflight.json"), "second");
}

// The real services, with the system refusing a write beyond a size limit part-way through.
TEST(PublishArtifactAtomically, RealWriteFailureRemovesTheTemporaryAndKeepsTheOldTarget) {
    const ScratchDirectory dir;
    dir.write("out/output.jsonl", "previous run");
    const std::string content(1 << 16, 'x');

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The content of
    // 65536 bytes is well beyond 4096, so the write is cut off part-way.
    limited.rlim_cur = 4096;
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
    // an error that the publisher can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The outcome is kept and checked only after the limit is restored, since the limit applies to
    // every file this process writes, the test output included.
    const std::string outcome =
        outcomeOf([&] { publishArtifactAtomically(dir / "out" / "output.jsonl", content); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Restored after the limit, so that no write meets the low limit while the signal is fatal
    // again.
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(outcome, "cannot flush system artifact");
    EXPECT_EQ(dir.read("out/output.jsonl"), "previous run");
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"out", "out/output.jsonl"}));
}

// A umask that takes the owner's write bit: the temporary is written through the descriptor that
// created it, so the publication needs no second, writable open.
TEST(PublishArtifactAtomically, PublishesUnderAUmaskWithoutTheOwnersWriteBit) {
    const ScratchDirectory dir;
    // Made beforehand under the normal umask: created under 0277, the directory itself would lack
    // the owner's write bit and could take no temporary.
    fs::create_directory(dir / "out");
    const std::string outcome = outcomeAsUnprivilegedUser(
        dir / "out", 0277, [&] { publishArtifactAtomically(dir / "out" / "runtime.json", "complete"); });
    EXPECT_EQ(outcome, "published");
    EXPECT_EQ(dir.read("out/runtime.json"), "complete");
    // Of a requested 0666, the mask 0277 leaves 0400. The rename still works because it needs
    // write permission on the directory, not on the file.
    EXPECT_EQ(fs::status(dir / "out" / "runtime.json").permissions(), fs::perms::owner_read);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"out", "out/runtime.json"}));
}

TEST(PublishArtifactAtomically, DirectoryThatIsOrBecomesUnwritableKeepsTheOldTarget) {
    const ScratchDirectory dir;
    dir.write("out/runtime.json", "previous run");
    const fs::path target = dir / "out" / "runtime.json";

    const std::string before = outcomeAsUnprivilegedUser(dir / "out", 022, [&] {
        // Changed inside the child, because the helper opens the directory fully just before the
        // fork and would undo an earlier change.
        fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        publishArtifactAtomically(target, "new");
    });
    EXPECT_EQ(before, "cannot create system artifact");
    EXPECT_EQ(dir.read("out/runtime.json"), "previous run");
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"out", "out/runtime.json"}));

    // Unwritable between the write and the rename: neither the rename nor the removal can happen, and
    // the removal's own error is what the caller sees.
    FaultyFiles files(Fault::None);
    // The hook runs in the child, on the child's copy of files, so the lists recorded there do not
    // reach this process.
    files.beforeReplace = [&] {
        fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    };
    const std::string during =
        outcomeAsUnprivilegedUser(dir / "out", 022, [&] { publishArtifactAtomically(target, "new", files); });
    // Gives the write bits back so that the entries can be removed again, among them the temporary
    // that had to stay. That leftover is also why the tree is not compared here.
    fs::permissions(dir / "out", fs::perms::all);
    EXPECT_NE(during.find("remove"), std::string::npos) << during;
    EXPECT_EQ(dir.read("out/runtime.json"), "previous run");
}

TEST(LockPublicationDirectory, CreatesTheDirectoryAndFailsWithoutTheLock) {
    const ScratchDirectory dir;
    {
        // The inner block limits the lock's lifetime to these checks. The directory being empty
        // also shows that locking leaves no file in it.
        const Platform::DirectoryLock lock = lockPublicationDirectory(dir / "a" / "out");
        EXPECT_TRUE(fs::is_directory(dir / "a" / "out"));
        EXPECT_TRUE(fs::is_empty(dir / "a" / "out"));
    }
    FaultyFiles files(Fault::Lock);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(lockPublicationDirectory(dir / "out", files)); }),
              "cannot lock output directory");
    try {
        // An empty path fails in create_directories, before any lock is attempted, just as a
        // target without a directory part does.
        static_cast<void>(lockPublicationDirectory(""));
        ADD_FAILURE() << "expected a filesystem error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
