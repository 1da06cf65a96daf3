/*
 * Publishes content by writing it whole to a temporary file beside the target and then asking the
 * file service to put that file in the target's place. The target's own path is not written to
 * before that last step, and a failed write or replacement ends in an exception.
 */
#include "app/artifact_publisher.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/process_id.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Process-wide, so that two publications in one process never share a temporary file, even when
// they publish the same target.
std::atomic<std::uint64_t> temporaryNameCounter{0};

void createParentDirectories(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    // A bare file name such as "out.json" has an empty parent and is rejected before anything is
    // written; "./out.json" passes.
    if (parent.empty()) {
        throw std::filesystem::filesystem_error("create_directories", parent,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    std::filesystem::create_directories(parent);
}

// A missing file is no error; any other failure to remove raises the filesystem error of "remove".
void discardTemporary(const std::filesystem::path& temporary) {
    std::filesystem::remove(temporary);
}

}  // namespace

std::filesystem::path temporaryPublishPath(const std::filesystem::path& target, std::uint32_t processId,
                                           std::uint64_t counter) {
    std::filesystem::path temporary = target;
    // Path += appends without a separator, so the temporary stays in the target's directory:
    // "out.json" with process 42 and counter 0 gives "out.json.tmp.42.0".
    temporary += ".tmp." + std::to_string(processId) + "." + std::to_string(counter);
    return temporary;
}

void publishArtifactAtomically(const std::filesystem::path& target, std::string_view content,
                               Platform::IDurableFileService& files) {
    createParentDirectories(target);
    const std::uint64_t counter = temporaryNameCounter.fetch_add(1);
    const std::filesystem::path temporary =
        temporaryPublishPath(target, Platform::currentProcessId(), counter);

    switch (files.writeWholeFile(temporary, content)) {
        case Platform::FileWriteStatus::Written:
            break;
        // Unlike the other two failures, this one attempts no removal.
        case Platform::FileWriteStatus::CannotCreate:
            throw std::runtime_error("cannot create system artifact");
        case Platform::FileWriteStatus::CannotWrite:
            // Removal comes before the throw, so if it fails too, its filesystem error reaches the
            // caller in place of this message.
            discardTemporary(temporary);
            throw std::runtime_error("cannot flush system artifact");
    }
    if (!files.replaceFileDurably(temporary, target)) {
        discardTemporary(temporary);
        throw std::runtime_error("cannot atomically publish system artifact");
    }
}

}  // namespace Trelvik::Core::Orchestration
