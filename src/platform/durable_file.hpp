#pragma once
// Durable replacement of a file: the pieces from which an atomic publication is built. A new file is
// written beside the target, flushed to the device, renamed over the target, and the directory that
// holds the rename is flushed as well, so that after a crash the target is either the old or the new
// file.
//
// IDurableFileService bundles the operations a publication calls, so that tests can inject faults
// at any step; systemDurableFileService() is the real one and lives for the whole process.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace Trelvik::Core::Platform {

enum class FileWriteStatus : std::uint8_t {
    Written = 0,
    CannotCreate = 1,  // the file could not be created or truncated
    CannotWrite = 2,   // created, but not every byte was written
};

// The codes are part of the interface: 0 flushed, 1 cannot open, 2 flush failed.
enum class FileFlushStatus : int { Flushed = 0, CannotOpen = 1, CannotFlush = 2 };

// Creates `file` or truncates it, and writes all of `bytes`. The bytes may still sit in the
// operating system's cache afterwards.
FileWriteStatus writeWholeFile(const std::filesystem::path& file, std::string_view bytes);

// Opens the existing file `file` for writing and flushes its data to the device.
FileFlushStatus flushFileDurably(const std::filesystem::path& file);

// Flushes `source` to the device and renames it over `target` (replacing it if it exists); true when
// the rename succeeded. The flush of the target's directory afterwards is best effort: once the
// rename has happened, the target holds the new content whatever the directory flush reports.
bool replaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target);

class IDurableFileService {
public:
    virtual ~IDurableFileService() = default;
    virtual FileWriteStatus writeWholeFile(const std::filesystem::path& file, std::string_view bytes) = 0;
    virtual bool replaceFileDurably(const std::filesystem::path& source,
                                    const std::filesystem::path& target) = 0;
};

IDurableFileService& systemDurableFileService();

}  // namespace Trelvik::Core::Platform
