#pragma once
// Reading of user files (declarations, manifests, artifacts, logs), whole or in pieces.
// Only regular files are read: a directory, FIFO, socket or device counts as a file that cannot be
// opened, so that callers report "cannot open ..." for them as they do for a missing file. Links are
// followed. The helpers never throw for I/O faults; callers turn the status into their own message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "platform/file_bytes.hpp"

namespace Trelvik::Core::Platform {

enum class FileReadStatus : std::uint8_t {
    Read = 0,        // every byte up to the end of the file was read
    CannotOpen = 1,  // missing, not a regular file, or no access; `bytes` is empty
    CannotRead = 2,  // opened, but a read failed before the end; `bytes` is empty
};

// Replaces `bytes` with the content of `file`. No line-end or encoding translation takes place.
FileReadStatus readRegularFile(const std::filesystem::path& file, std::string& bytes);
FileReadStatus readRegularFile(const std::filesystem::path& file, FileBytes& bytes);

// Reads `file` from start to end through the caller's non-empty `buffer`, handing each piece read to
// `consume` in file order, so that memory use does not depend on the file's size. After CannotRead
// the pieces handed over so far are all there is.
FileReadStatus streamRegularFile(const std::filesystem::path& file, std::span<std::uint8_t> buffer,
                                 const std::function<void(std::span<const std::uint8_t>)>& consume);

}  // namespace Trelvik::Core::Platform
