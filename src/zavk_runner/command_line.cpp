/*
 * Reads the arguments in a single pass into RunnerOptions and gives up at the first one it cannot
 * place.
 */
#include "zavk_runner/command_line.hpp"

namespace Trelvik::Core::ZavkRunner {

std::optional<RunnerOptions> parseRunnerArguments(std::span<const std::string> arguments) {
    RunnerOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--json") {
            options.json = true;
        } else if (argument == "--bin-dir" && i + 1 < arguments.size()) {
            // The increment consumes the value, so the loop does not read it as an option.
            options.binDir = std::filesystem::path(arguments[++i]);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace Trelvik::Core::ZavkRunner
