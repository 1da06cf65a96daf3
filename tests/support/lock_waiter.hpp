#pragma once
// Proof that some thread or process is blocked waiting for the lock on a directory: the kernel lists
// each waiter in /proc/locks as "-> FLOCK ..." with the locked file's inode. A test that holds a lock
// waits here for the waiter to appear, with a generous bound, instead of sleeping and hoping the other
// side has started; false when no waiter appeared within the bound.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace Trelvik::Core::Testing {

inline bool someoneWaitsForLock(const std::filesystem::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        return false;
    }
    std::string inode = ":";  // built piece by piece: g++ 12 warns falsely on ":" + text at -O3
    inode += std::to_string(status.st_ino);
    inode += ' ';
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline bool waitForLockWaiter(const std::filesystem::path& directory,
                              std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!someoneWaitsForLock(directory)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace Trelvik::Core::Testing
