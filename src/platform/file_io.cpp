#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/file_descriptor.hpp"

namespace Trelvik::Core::Platform {
namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared before reading so a
// regular file on a slow filesystem is read with ordinary blocking calls.
FileDescriptor openRegularForReading(const std::filesystem::path& file, struct stat& info) {
    FileDescriptor fd = openRetrying(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd.valid() &&
        (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd.get(), F_SETFL, 0) != 0)) {
        return FileDescriptor();
    }
    return fd;
}

// Like read(), but retried when a signal interrupts it.
ssize_t readSome(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

template <typename Bytes>
FileReadStatus readInto(const std::filesystem::path& file, Bytes& bytes) {
    bytes.clear();
    struct stat info {};
    const FileDescriptor fd = openRegularForReading(file, info);
    if (!fd.valid()) {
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
        const ssize_t got = readSome(fd.get(), bytes.data() + used, bytes.size() - used);
        if (got == 0) {
            break;
        }
        if (got < 0) {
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

FileReadStatus readRegularFile(const std::filesystem::path& file, FileBytes& bytes) {
    return readInto(file, bytes);
}

FileReadStatus streamRegularFile(const std::filesystem::path& file, std::span<std::uint8_t> buffer,
                                 const std::function<void(std::span<const std::uint8_t>)>& consume) {
    struct stat info {};
    const FileDescriptor fd = openRegularForReading(file, info);
    if (!fd.valid()) {
        return FileReadStatus::CannotOpen;
    }
    for (;;) {
        const ssize_t got = readSome(fd.get(), buffer.data(), buffer.size());
        if (got == 0) {
            return FileReadStatus::Read;
        }
        if (got < 0) {
            return FileReadStatus::CannotRead;
        }
        consume(buffer.first(static_cast<std::size_t>(got)));
    }
}

}  // namespace Trelvik::Core::Platform
