#pragma once
// A fresh, empty directory for one test, removed with everything in it when the object goes away.
// Helpers write and read small files inside it by relative name, and write small shell scripts with
// the run bit set that stand in for the programs the code under test starts.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Trelvik::Core::Testing {

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quelna-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create scratch directory");
        }
        // Canonical, so that paths computed by the code under test compare equal to ours.
        path_ = std::filesystem::canonical(pattern);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `bytes` to `relative`, creating parent directories; returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            throw std::runtime_error("cannot write scratch file " + file.string());
        }
        return file;
    }

    // Writes a /bin/sh script with `body` under `relative` and makes it executable.
    std::filesystem::path script(const std::filesystem::path& relative, std::string_view body) const {
        const std::filesystem::path file = write(relative, "#!/bin/sh\n" + std::string(body) + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
        return file;
    }

    std::string read(const std::filesystem::path& relative) const { return readFile(path_ / relative); }

    static std::string readFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read scratch file " + file.string());
        }
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

}  // namespace Trelvik::Core::Testing
