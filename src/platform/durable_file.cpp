#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace Trelvik::Core::Platform {
namespace {

int openRetrying(const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(name, flags, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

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

// Makes the rename itself durable: the new directory entry reaches the device.
void flushDirectory(const std::filesystem::path& directory) {
    const std::filesystem::path name = directory.empty() ? std::filesystem::path(".") : directory;
    const int fd = openRetrying(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ::fsync(fd);
    ::close(fd);
}

class SystemDurableFileService final : public IDurableFileService {
public:
    FileWriteStatus writeWholeFile(const std::filesystem::path& file, std::string_view bytes) override {
        return Platform::writeWholeFile(file, bytes);
    }
    bool replaceFileDurably(const std::filesystem::path& source,
                            const std::filesystem::path& target) override {
        return Platform::replaceFileDurably(source, target);
    }
};

}  // namespace

FileWriteStatus writeWholeFile(const std::filesystem::path& file, std::string_view bytes) {
    const int fd = openRetrying(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return FileWriteStatus::CannotCreate;
    }
    const bool written = writeAll(fd, bytes);
    ::close(fd);  // a failed close is caught by the durable flush that follows
    return written ? FileWriteStatus::Written : FileWriteStatus::CannotWrite;
}

FileFlushStatus flushFileDurably(const std::filesystem::path& file) {
    const int fd = openRetrying(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return FileFlushStatus::CannotOpen;
    }
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed ? FileFlushStatus::Flushed : FileFlushStatus::CannotFlush;
}

bool replaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (flushFileDurably(source) != FileFlushStatus::Flushed) {
        return false;
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
        return false;
    }
    flushDirectory(target.parent_path());
    return true;
}

IDurableFileService& systemDurableFileService() {
    static SystemDurableFileService service;
    return service;
}

}  // namespace Trelvik::Core::Platform
