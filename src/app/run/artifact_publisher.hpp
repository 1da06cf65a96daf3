#pragma once
// Atomic publication of the files the system command writes. A reader of the target's directory sees
// the previous complete file or the new complete file under the target name, never a partial one:
// the bytes go to a new file "<target>.tmp.<pid>.<counter>" beside the target, reach the device, and
// replace the target in one rename. A name already taken by anything (a link planted there included)
// is never opened; the next counter value is tried instead, so the published target is always a
// regular file this process wrote. A failed publication removes its temporary file and leaves the
// target as it was.
//
// A run that publishes several files holds its directory's lock meanwhile, so that a directory always
// holds one run's set: a second run into the same directory waits for the first one's publications.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/durable_file.hpp"

namespace Trelvik::Core::Orchestration {

// Creates the target's missing parent directories, then publishes `content` under `target`.
// Throws the filesystem error of "create_directories" when the target has no directory part or the
// directories cannot be made; std::runtime_error "cannot create system artifact", "cannot flush
// system artifact" or "cannot atomically publish system artifact" for the later steps.
void publishArtifactAtomically(const std::filesystem::path& target, std::string_view content,
                               Platform::IDurableFileService& files = Platform::systemDurableFileService());

// Creates `directory` with its missing parents as publishArtifactAtomically does for a target's
// parent (the same filesystem error for an empty path), then waits for its exclusive lock, which the
// result holds. Throws std::runtime_error "cannot lock output directory" when it cannot be taken.
[[nodiscard]] Platform::DirectoryLock lockPublicationDirectory(
    const std::filesystem::path& directory,
    Platform::IDurableFileService& files = Platform::systemDurableFileService());

// "<target>.tmp.<processId>.<counter>": appended to the target's text, not a new path element.
std::filesystem::path temporaryPublishPath(const std::filesystem::path& target, std::uint32_t processId,
                                           std::uint64_t counter);

}  // namespace Trelvik::Core::Orchestration
