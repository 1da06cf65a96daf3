#pragma once
// The tool name of the main program: the stem of the path it was started under (argv[0]), so that
// one executable answers as several tools through links. Executables here carry no extension, so
// the stem is the whole file name: only the directory is removed, and every '.' stays (a program
// started as "quelna_system_run.test" is the tool "quelna_system_run.test", not the run tool).

#include <string>
#include <string_view>

namespace Trelvik::Core::Orchestration {

std::string programStem(std::string_view programPath);

}  // namespace Trelvik::Core::Orchestration
