#pragma once
// Reads one file named on the command line (a release manifest or a validation log) whole, as bytes.

#include <filesystem>
#include <string>

namespace Trelvik::Core::Orchestration {

// The whole content, without line-end or encoding translation; an empty file gives "". Throws
// std::runtime_error "cannot open artifact: <path as given>" for a missing file, a directory or any
// other file that is not regular, and "cannot read artifact: <path as given>" when reading fails
// part-way.
std::string readArtifactFile(const std::filesystem::path& file);

}  // namespace Trelvik::Core::Orchestration
