#include "app/run/artifact_publisher.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

constexpr const char* kCannotPublish = "cannot atomically publish system artifact";

// A missing file is no error; any other failure to remove raises the filesystem error of "remove".
void discardTemporary(const fs::path& temporary, Platform::IDurableFileService& files) {
    files.removeFile(temporary);
}

// Temporaries of a set still waiting for their rename; the destructor removes those left, so that a
// failure at any step leaves none behind. A removal error during unwinding is dropped: the first
// failure is the one the caller learns of.
class PendingTemporaries {
public:
    explicit PendingTemporaries(Platform::IDurableFileService& files) : files_(files) {}
    PendingTemporaries(const PendingTemporaries&) = delete;
    PendingTemporaries& operator=(const PendingTemporaries&) = delete;
    ~PendingTemporaries() {
        for (const fs::path& temporary : paths) {
            try {
                discardTemporary(temporary, files_);
            } catch (const std::exception&) {
            }
        }
    }

    std::vector<fs::path> paths;

private:
    Platform::IDurableFileService& files_;
};

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<name>.tmp.<digits>.<digits>" for one of `names`.
bool isTemporaryOf(std::string_view entry, std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
        const std::string prefix = std::string(name) + ".tmp.";
        if (!entry.starts_with(prefix)) {
            continue;
        }
        const std::string_view rest = entry.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot != std::string_view::npos && isDigits(rest.substr(0, dot)) && isDigits(rest.substr(dot + 1))) {
            return true;
        }
    }
    return false;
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
                discardTemporary(temporary, files);
                throw std::runtime_error("cannot flush system artifact");
            case Platform::FileWriteStatus::CannotSync:
                discardTemporary(temporary, files);
                throw std::runtime_error(kCannotPublish);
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
        discardTemporary(temporary, files);
        throw std::runtime_error(kCannotPublish);
    }
}

void publishArtifactSet(const fs::path& directory, std::span<const ArtifactFile> files,
                        Platform::IDurableFileService& service) {
    if (files.empty()) {
        return;
    }
    PendingTemporaries pending(service);
    for (const ArtifactFile& file : files) {
        pending.paths.push_back(writeTemporary(directory / file.name, file.content, service));
    }
    // A rename would replace a link or fail on a directory only after earlier files had moved.
    for (const ArtifactFile& file : files) {
        if (service.entryKind(directory / file.name) == Platform::EntryKind::Other) {
            throw std::runtime_error(kCannotPublish);
        }
    }
    // From here until the record's rename the directory holds no record, so no mixture of old and new
    // files is ever certified by one.
    const fs::path record = directory / files.back().name;
    if (service.entryKind(record) == Platform::EntryKind::RegularFile) {
        try {
            service.removeFile(record);
        } catch (const fs::filesystem_error&) {
            throw std::runtime_error(kCannotPublish);
        }
        if (!service.flushDirectory(directory)) {
            throw std::runtime_error(kCannotPublish);
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!service.replaceFileDurably(pending.paths.front(), directory / files[i].name)) {
            throw std::runtime_error(kCannotPublish);
        }
        pending.paths.erase(pending.paths.begin());
    }
}

void removeLeftoverTemporaries(const fs::path& directory, std::span<const std::string_view> names,
                               Platform::IDurableFileService& service) {
    for (const std::string& entry : service.directoryEntries(directory)) {
        if (isTemporaryOf(entry, names) &&
            service.entryKind(directory / entry) == Platform::EntryKind::RegularFile) {
            service.removeFile(directory / entry);
        }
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
