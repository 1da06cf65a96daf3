#pragma once
// The tool name of the main program: the stem of the path it was started under (argv[0]), so that
// one executable answers as several tools through links. Directory and extension are removed; the
// extension starts at the last '.', except in ".", ".." and at the first character of the name.

#include <string>
#include <string_view>

namespace Trelvik::Core::Orchestration {

std::string programStem(std::string_view programPath);

}  // namespace Trelvik::Core::Orchestration
