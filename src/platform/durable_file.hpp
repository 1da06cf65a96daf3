#pragma once
// Durable replacement of a file: the pieces from which an atomic publication is built. A new file is
// created beside the target, written and flushed to the device through the one descriptor that
// created it, renamed over the target, and the directory that holds the rename is flushed as well, so
// that after a crash the target is either the old or the new file.
//
// A directory lock keeps publications of different processes apart: while one holds the exclusive
// advisory lock on a directory, another that asks for it waits. The lock is taken on the directory
// itself, so it leaves no file behind.
//
// IDurableFileService bundles the operations a publication calls, so that tests can inject faults
// (or a kill) at any step; systemDurableFileService() is the real one and lives for the whole process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace Trelvik::Core::Platform {

enum class FileWriteStatus : std::uint8_t {
    Written = 0,
    AlreadyExists = 1,  // something (a file, a link, a directory) has the name; it was left untouched
    CannotCreate = 2,   // the file could not be created
    CannotWrite = 3,    // created, but a write or the close failed: not every byte is known to be there
    CannotSync = 4,     // written, but the flush to the device failed
};

// Creates `file`, which must not exist yet, writes all of `bytes`, flushes them to the device and
// closes the file, all through the one descriptor. An existing entry of that name is never opened,
// truncated or followed, even when it is a link. After a failed write or flush the created file is
// left for the caller to remove.
FileWriteStatus writeNewFile(const std::filesystem::path& file, std::string_view bytes);

// Renames `source` over `target` (replacing it if it exists); true when the rename succeeded. The
// flush of the target's directory afterwards is best effort: once the rename has happened, the target
// holds the new content whatever the directory flush reports.
bool replaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target);

// What a name in a directory is, its link not followed.
enum class EntryKind : std::uint8_t { Absent = 0, RegularFile = 1, Other = 2 };
EntryKind entryKind(const std::filesystem::path& entry);

// Removes the file or link `file`; a missing one is no error. Any other failure raises the
// filesystem library's error for the operation "remove".
void removeFile(const std::filesystem::path& file);

// Flushes the directory's entries (a removal, a rename) to the device; false when it cannot.
bool flushDirectory(const std::filesystem::path& directory);

// The names of the entries of `directory`, in ascending byte order; empty when it cannot be read.
std::vector<std::string> directoryEntries(const std::filesystem::path& directory);

// An exclusive advisory lock on one directory, held until the object is destroyed.
class DirectoryLock {
public:
    explicit DirectoryLock(FileDescriptor directory) : directory_(std::move(directory)) {}

private:
    FileDescriptor directory_;
};

// Waits until this caller holds the lock on the existing directory `directory`; nothing when the
// directory cannot be opened or locked.
std::optional<DirectoryLock> lockDirectory(const std::filesystem::path& directory);

class IDurableFileService {
public:
    virtual ~IDurableFileService() = default;
    virtual FileWriteStatus writeNewFile(const std::filesystem::path& file, std::string_view bytes) = 0;
    virtual bool replaceFileDurably(const std::filesystem::path& source,
                                    const std::filesystem::path& target) = 0;
    virtual std::optional<DirectoryLock> lockDirectory(const std::filesystem::path& directory) = 0;
    virtual EntryKind entryKind(const std::filesystem::path& entry) = 0;
    virtual void removeFile(const std::filesystem::path& file) = 0;
    virtual bool flushDirectory(const std::filesystem::path& directory) = 0;
    virtual std::vector<std::string> directoryEntries(const std::filesystem::path& directory) = 0;
};

IDurableFileService& systemDurableFileService();

}  // namespace Trelvik::Core::Platform
