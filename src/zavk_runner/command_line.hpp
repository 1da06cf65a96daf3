#pragma once
// The runner's command line: "--bin-dir DIR" and "--json", both optional, in any order, read left
// to right. "--bin-dir" takes the next argument whatever it is, and the last one given wins;
// "--json" may be repeated. Anything else, or "--bin-dir" with nothing after it, is a usage error.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Trelvik::Core::ZavkRunner {

inline constexpr std::string_view kUsageLine =
    "usage: quelna_validate_zavk_levelized [--bin-dir DIR] [--json]";

struct RunnerOptions {
    std::optional<std::filesystem::path> binDir;  // empty: the runner's own directory
    bool json = false;
};

// The options, or nothing after a usage error. `arguments` excludes the program name.
std::optional<RunnerOptions> parseRunnerArguments(std::span<const std::string> arguments);

}  // namespace Trelvik::Core::ZavkRunner
