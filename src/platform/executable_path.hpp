#pragma once
// Where the running program lives, and how a program's file name is formed from its stem. Programs
// that start companion programs "from their own directory" use these to find them.

#include <filesystem>
#include <string>
#include <string_view>

namespace Trelvik::Core::Platform {

// The full path of the running executable as the kernel reports it (/proc/self/exe, links resolved);
// empty when it cannot be read.
std::filesystem::path executablePath();

// The directory that holds the running executable; the current working directory when the
// executable's path cannot be read. Throws std::filesystem::filesystem_error only when the current
// directory cannot be read either.
std::filesystem::path executableDirectory();

// The file name of the program with this stem. Executables here carry no extension, so the stem is
// the name; callers still go through this so that the rule lives in one place.
std::string executableFileName(std::string_view stem);

}  // namespace Trelvik::Core::Platform
