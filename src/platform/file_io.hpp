#pragma once
// Whole-file reading for every reader of user files (declarations, manifests, artifacts, logs).
// Only regular files are read: a directory, FIFO, socket or device counts as a file that cannot be
// opened, so that callers report "cannot open ..." for them as they do for a missing file. Links are
// followed. The helper never throws for I/O faults; callers turn the status into their own message.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Trelvik::Core::Platform {

enum class FileReadStatus : std::uint8_t {
    Read = 0,        // `bytes` holds the whole file
    CannotOpen = 1,  // missing, not a regular file, or no access; `bytes` is empty
    CannotRead = 2,  // opened, but a read failed before the end; `bytes` is empty
};

// Replaces `bytes` with the content of `file`. No line-end or encoding translation takes place.
FileReadStatus readRegularFile(const std::filesystem::path& file, std::string& bytes);
FileReadStatus readRegularFile(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes);

}  // namespace Trelvik::Core::Platform
