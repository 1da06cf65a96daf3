#pragma once
// One open POSIX descriptor with a single owner: closed when the owner goes, or earlier through
// close(), which reports what the system said. Moving hands the descriptor over. Also the open() that
// the platform's file services share, retried when a signal interrupts it.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Trelvik::Core::Platform {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // True when there was nothing to close or the close succeeded. A close interrupted by a signal
    // is not retried: the descriptor is released either way on this system.
    bool close() noexcept {
        if (fd_ < 0) {
            return true;
        }
        return ::close(std::exchange(fd_, -1)) == 0;
    }

private:
    int fd_ = -1;
};

inline FileDescriptor openRetrying(const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(name, flags, mode);
        if (fd >= 0 || errno != EINTR) {
            return FileDescriptor(fd);
        }
    }
}

}  // namespace Trelvik::Core::Platform
