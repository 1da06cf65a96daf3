/*
 * Turns the parsed "--input-stream" option into a path without looking at the file system.
 */
#include "app/user_system.hpp"

#include <string>
#include <utility>

namespace Trelvik::Core::Orchestration {

std::optional<std::filesystem::path> inputStreamPath(const Runtime::Cli::Parsed& parsed) {
    std::optional<std::string> value = parsed.optional("--input-stream");
    if (!value) {
        return std::nullopt;
    }
    // A value that is present but empty gives an empty path, not nullopt.
    return std::filesystem::path(std::move(*value));
}

}  // namespace Trelvik::Core::Orchestration
