/*
 * Checks that publishing an artifact either replaces the target with the complete new content or
 * leaves the old target as it was, with no temporary file left in both cases. The tests publish
 * into a scratch directory and compare the whole tree afterwards, so a stray file shows up as an
 * extra entry. FaultyFiles stands between the publisher and the real file services: it records the
 * paths it is given and can make one step fail. The publisher writes a temporary file first and
 * then replaces the target with it, and the faults follow that order.
 */
#include "app/artifact_publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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
    // Directory iteration has no specified order, so the names are sorted before tests compare
    // them with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

enum class Fault { None, CannotCreate, ShortWrite, FlushOrRename };

// Runs the real services, except for the one step told to fail. A short write leaves a partial
// temporary file behind, as a full disk would; the failing replace checks that the complete content
// had reached the temporary file before giving up.
class FaultyFiles final : public Platform::IDurableFileService {
public:
    explicit FaultyFiles(Fault fault) : fault_(fault) {}

    Platform::FileWriteStatus writeWholeFile(const fs::path& file, std::string_view bytes) override {
        // Recorded before the fault is applied, so a failed attempt is listed too.
        written.push_back(file);
        if (fault_ == Fault::CannotCreate) {
            return Platform::FileWriteStatus::CannotCreate;
        }
        if (fault_ == Fault::ShortWrite) {
            // Half the bytes really reach the disk: of the 24 bytes in "the new complete content",
            // the file gets the 12 of "the new comp". The publisher then has a real partial file
            // to remove.
            Platform::writeWholeFile(file, bytes.substr(0, bytes.size() / 2));
            return Platform::FileWriteStatus::CannotWrite;
        }
        return Platform::writeWholeFile(file, bytes);
    }

    bool replaceFileDurably(const fs::path& source, const fs::path& target) override {
        replaced.push_back(source);
        if (fault_ == Fault::FlushOrRename) {
            // Must be read here, while the source still exists; the publisher removes it after the
            // failure.
            temporaryContentAtReplace = ScratchDirectory::readFile(source);
            return false;
        }
        return Platform::replaceFileDurably(source, target);
    }

    std::vector<fs::path> written;
    std::vector<fs::path> replaced;
    std::string temporaryContentAtReplace;

private:
    Fault fault_;
};

TEST(PublishArtifactAtomically, CreatesMissingDirectoriesAndLeavesOnlyTheTarget) {
    const ScratchDirectory dir;
    const fs::path target = dir / "a" / "b" / "c" / "file.json";
    publishArtifactAtomically(target, "{\"x\":1}\n");
    EXPECT_EQ(dir.read("a/b/c/file.json"), "{\"x\":1}\n");
    // Directories are listed as well as files, so the three created levels each appear once and a
    // leftover temporary would make a fifth entry.
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/file.json"}));
}

TEST(PublishArtifactAtomically, EmptyContentGivesAnEmptyFile) {
    const ScratchDirectory dir;
    // The old content makes this a replacement: an empty string must still truncate the target to
    // 0 bytes rather than count as nothing to publish.
    dir.write("out/report.json", "old report");
    publishArtifactAtomically(dir / "out" / "report.json", "");
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "report.json"));
    EXPECT_EQ(fs::file_size(dir / "out" / "report.json"), 0u);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"out", "out/report.json"}));
}

TEST(PublishArtifactAtomically, TemporaryNamesCarryProcessIdAndConsecutiveCounters) {
    // The name is the target's full path with ".tmp.", the process id and the counter appended,
    // which keeps the temporary in the target's own directory.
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
    // A starts-with check. It has to be fatal, because the counter is cut out below at the prefix
    // length.
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
    // Compares the two counters with each other and not with fixed numbers, so the test does not
    // depend on earlier publications in the same process.
    EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
    // The files moved onto the target are the ones just written, in the same order.
    EXPECT_EQ(files.replaced, files.written);
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"runtime.json"});
}

TEST(PublishArtifactAtomically, TargetWithoutDirectoryPartIsAFilesystemError) {
    // This name resolves against the current directory, not a scratch directory, so the process id
    // keeps parallel test runs apart.
    const std::string name = "quelna-bare-target-" + std::to_string(Platform::currentProcessId()) + ".json";
    try {
        publishArtifactAtomically(name, "x");
        FAIL() << "expected a filesystem error";
    } catch (const fs::filesystem_error& error) {
        // A bare name has an empty parent path; the error must come from the directory step,
        // before anything is written.
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(name));
}

TEST(PublishArtifactAtomically, DirectoryAtTheTargetFailsAndLeavesNothingBehind) {
    const ScratchDirectory dir;
    // A non-empty directory occupies the target path, so writing the temporary succeeds and the
    // final replace is the step that fails.
    fs::create_directories(dir / "out" / "preflight.json" / "inside");
    try {
        publishArtifactAtomically(dir / "out" / "preflight.json", "{}\n");
        FAIL() << "expected the publication to fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cannot atomically publish system artifact");
    }
    // The directory and its content are untouched, and the temporary written next to it is gone.
    EXPECT_EQ(listTree(dir.path()),
              (std::vector<std::string>{"out", "out/preflight.json", "out/preflight.json/inside"}));
}

TEST(PublishArtifactAtomically, FailedStepRemovesTheTemporaryAndKeepsTheOldTarget) {
    struct Case {
        Fault fault;
        const char* message;
    };
    // One case per step, in the order the steps run. With CannotCreate no temporary exists at all,
    // so the cleanup must cope with a missing file.
    for (const Case& c : {Case{Fault::CannotCreate, "cannot create system artifact"},
                          Case{Fault::ShortWrite, "cannot flush system artifact"},
                          Case{Fault::FlushOrRename, "cannot atomically publish system artifact"}}) {
        SCOPED_TRACE(c.message);
        const ScratchDirectory dir;
        dir.write("out/runtime.json", "previous run");
        FaultyFiles files(c.fault);
        try {
            publishArtifactAtomically(dir / "out" / "runtime.json", "the new complete content", files);
            // Non-fatal, so the remaining cases still run; the tree checks below run as well.
            ADD_FAILURE() << "expected the publication to fail";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(dir.read("out/runtime.json"), "previous run");
        EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"out", "out/runtime.json"}));
        // In this case alone the replace was reached, so there is content to compare.
        if (c.fault == Fault::FlushOrRename) {
            EXPECT_EQ(files.temporaryContentAtReplace, "the new complete content");
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
