#include "app/run/artifact_publisher.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/process_id.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;

// Process-wide, so that two publications in one process never share a temporary file, even when
// they publish the same target.
std::atomic<std::uint64_t> temporaryNameCounter{0};

// Names taken by someone else are skipped; this many in a row means the directory is not ours to use.
constexpr int kTemporaryNameAttempts = 1024;

void createDirectories(const fs::path& directory) {
    if (directory.empty()) {
        throw fs::filesystem_error("create_directories", directory,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    fs::create_directories(directory);
}

// A missing file is no error; any other failure to remove raises the filesystem error of "remove".
void discardTemporary(const fs::path& temporary) {
    fs::remove(temporary);
}

// The temporary file holding the whole content, flushed to the device.
fs::path writeTemporary(const fs::path& target, std::string_view content,
                        Platform::IDurableFileService& files) {
    const std::uint32_t processId = Platform::currentProcessId();
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const fs::path temporary = temporaryPublishPath(target, processId, temporaryNameCounter.fetch_add(1));
        switch (files.writeNewFile(temporary, content)) {
            case Platform::FileWriteStatus::Written:
                return temporary;
            case Platform::FileWriteStatus::AlreadyExists:
                continue;
            case Platform::FileWriteStatus::CannotCreate:
                throw std::runtime_error("cannot create system artifact");
            case Platform::FileWriteStatus::CannotWrite:
                discardTemporary(temporary);
                throw std::runtime_error("cannot flush system artifact");
            case Platform::FileWriteStatus::CannotSync:
                discardTemporary(temporary);
                throw std::runtime_error("cannot atomically publish system artifact");
        }
    }
    throw std::runtime_error("cannot create system artifact");
}

}  // namespace

fs::path temporaryPublishPath(const fs::path& target, std::uint32_t processId, std::uint64_t counter) {
    fs::path temporary = target;
    temporary += ".tmp." + std::to_string(processId) + "." + std::to_string(counter);
    return temporary;
}

void publishArtifactAtomically(const fs::path& target, std::string_view content,
                               Platform::IDurableFileService& files) {
    createDirectories(target.parent_path());
    const fs::path temporary = writeTemporary(target, content, files);
    if (!files.replaceFileDurably(temporary, target)) {
        discardTemporary(temporary);
        throw std::runtime_error("cannot atomically publish system artifact");
    }
}

Platform::DirectoryLock lockPublicationDirectory(const fs::path& directory,
                                                 Platform::IDurableFileService& files) {
    createDirectories(directory);
    std::optional<Platform::DirectoryLock> lock = files.lockDirectory(directory);
    if (!lock) {
        throw std::runtime_error("cannot lock output directory");
    }
    return std::move(*lock);
}

}  // namespace Trelvik::Core::Orchestration
