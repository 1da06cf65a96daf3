#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace Trelvik::Core::Platform {
namespace {

// Closes the descriptor on every path out of a read.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared before reading so a
// regular file on a slow filesystem is read with ordinary blocking calls.
int openRegularForReading(const std::filesystem::path& file, struct stat& info) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <typename Bytes>
FileReadStatus readInto(const std::filesystem::path& file, Bytes& bytes) {
    bytes.clear();
    struct stat info {};
    const Descriptor fd(openRegularForReading(file, info));
    if (fd.get() < 0) {
        return FileReadStatus::CannotOpen;
    }
    // The size is a hint only: the file may grow or shrink while it is read, and the end of the
    // file is where read() returns 0.
    std::size_t used = 0;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    for (;;) {
        if (used == bytes.size()) {
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            bytes.clear();
            return FileReadStatus::CannotRead;
        }
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    return FileReadStatus::Read;
}

}  // namespace

FileReadStatus readRegularFile(const std::filesystem::path& file, std::string& bytes) {
    return readInto(file, bytes);
}

FileReadStatus readRegularFile(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes) {
    return readInto(file, bytes);
}

}  // namespace Trelvik::Core::Platform
