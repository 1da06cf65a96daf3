/*
 * Implements each publication step as a free function over POSIX or filesystem calls, with
 * SystemDurableFileService forwarding to them. The steps share no state, so their order is up to
 * the caller. Descriptors are closed before a function returns, except in lockDirectory, which
 * moves its descriptor into the returned lock. I/O failures come back as a status, false or an
 * empty result; removeFile throws instead.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <system_error>

namespace Trelvik::Core::Platform {
namespace {

// write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
// with 6 left. Empty input succeeds without a write, which still leaves a new, empty file.
bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

FileDescriptor openDirectory(const std::filesystem::path& directory) {
    // A bare name such as "out.json" has an empty parent path, which open would refuse; "." stands
    // for the same directory.
    const std::filesystem::path name = directory.empty() ? std::filesystem::path(".") : directory;
    // Close-on-exec matters for the lock as well: a program started meanwhile would otherwise
    // inherit the descriptor and keep the lock held after its owner is gone.
    return openRetrying(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}


class SystemDurableFileService final : public IDurableFileService {
public:
    FileWriteStatus writeNewFile(const std::filesystem::path& file, std::string_view bytes) override {
        // The qualification is needed: a plain writeNewFile would name this member and call itself
        // without end. The same holds for the other forwarders.
        return Platform::writeNewFile(file, bytes);
    }
    bool replaceFileDurably(const std::filesystem::path& source,
                            const std::filesystem::path& target) override {
        return Platform::replaceFileDurably(source, target);
    }
    std::optional<DirectoryLock> lockDirectory(const std::filesystem::path& directory) override {
        return Platform::lockDirectory(directory);
    }
    EntryKind entryKind(const std::filesystem::path& entry) override { return Platform::entryKind(entry); }
    void removeFile(const std::filesystem::path& file) override { Platform::removeFile(file); }
    bool flushDirectory(const std::filesystem::path& directory) override {
        return Platform::flushDirectory(directory);
    }
    std::vector<std::string> directoryEntries(const std::filesystem::path& directory) override {
        return Platform::directoryEntries(directory);
    }
};

}  // namespace

FileWriteStatus writeNewFile(const std::filesystem::path& file, std::string_view bytes) {
    // O_EXCL refuses every existing name, a dangling link included; O_NOFOLLOW says so once more.
    FileDescriptor fd =
        openRetrying(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd.valid()) {
        return errno == EEXIST ? FileWriteStatus::AlreadyExists : FileWriteStatus::CannotCreate;
    }
    if (!writeAll(fd.get(), bytes)) {
        return FileWriteStatus::CannotWrite;
    }
    // The flush needs the open descriptor, so it comes before the close. Its outcome is kept until
    // the close is checked, so that CannotWrite takes precedence when both fail.
    const bool synced = ::fsync(fd.get()) == 0;
    // Closed explicitly because the destructor would discard the error.
    if (!fd.close()) {
        return FileWriteStatus::CannotWrite;
    }
    return synced ? FileWriteStatus::Written : FileWriteStatus::CannotSync;
}

bool replaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target) {
    // rename swaps the name in one step but cannot cross filesystems, so source and target must be
    // on the same one.
    if (::rename(source.c_str(), target.c_str()) != 0) {
        return false;
    }
    // Best effort: the rename has happened, whatever the flush reports.
    static_cast<void>(flushDirectory(target.parent_path()));
    return true;
}

EntryKind entryKind(const std::filesystem::path& entry) {
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) {
        // Only ENOENT counts as absent. Any other failure, such as EACCES on the parent, gives
        // Other, so that an entry that cannot be examined is not taken for a free name.
        return errno == ENOENT ? EntryKind::Absent : EntryKind::Other;
    }
    return S_ISREG(status.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

void removeFile(const std::filesystem::path& file) {
    std::filesystem::remove(file);
}

// Makes a rename or removal itself durable: the directory's entries reach the device.
bool flushDirectory(const std::filesystem::path& directory) {
    const FileDescriptor fd = openDirectory(directory);
    return fd.valid() && ::fsync(fd.get()) == 0;
}

std::vector<std::string> directoryEntries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms keep iteration from throwing. If the directory cannot be opened, error
    // is set and the loop never starts.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // The system lists entries in no particular order.
    std::sort(names.begin(), names.end());
    return names;
}

// The lock belongs to this open of the directory and ends when its descriptor closes. A second
// call in the same process opens the directory anew, so it also waits while the first lock lives.
std::optional<DirectoryLock> lockDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd = openDirectory(directory);
    if (!fd.valid()) {
        return std::nullopt;
    }
    for (;;) {
        if (::flock(fd.get(), LOCK_EX) == 0) {
            return DirectoryLock(std::move(fd));
        }
        // A signal only interrupts the wait, which is then resumed.
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

IDurableFileService& systemDurableFileService() {
    static SystemDurableFileService service;
    return service;
}

}  // namespace Trelvik::Core::Platform
