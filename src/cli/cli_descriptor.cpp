/*
 * Gives the fixed names of the descriptor enums, looks up arguments by name and joins strings. The
 * two lookups differ: findArgument compares the main name of every argument, positionals included,
 * while findNamedArgument skips positionals and also accepts aliases.
 */
#include "cli/cli_descriptor.hpp"

#include <algorithm>

namespace Trelvik::Core::Runtime::Cli {

const char* valueTypeName(CliValueType type) {
    switch (type) {
        case CliValueType::Boolean:
            return "boolean";
        case CliValueType::Integer:
            return "integer";
        case CliValueType::Number:
            return "number";
        case CliValueType::String:
            return "string";
        case CliValueType::Path:
            return "path";
        case CliValueType::Enum:
            return "enum";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown";
}

const char* stabilityName(CliStability stability) {
    switch (stability) {
        case CliStability::Stable:
            return "stable";
        case CliStability::Experimental:
            return "experimental";
        case CliStability::Deprecated:
            return "deprecated";
    }
    return "unknown";
}

// Returns the first match or null. The pointer refers into command.arguments, so it must not
// outlive the descriptor or a change to that vector.
const CliArgument* findArgument(const SystemToolDescriptor& command, std::string_view name) {
    for (const CliArgument& argument : command.arguments) {
        if (argument.name == name) {
            return &argument;
        }
    }
    return nullptr;
}

// Name and aliases are compared as whole strings. If two arguments share a spelling, the earlier
// one wins; the pointer has the same lifetime as in findArgument.
const CliArgument* findNamedArgument(const SystemToolDescriptor& command, std::string_view name) {
    for (const CliArgument& argument : command.arguments) {
        if (argument.positional) {
            continue;
        }
        if (argument.name == name ||
            std::find(argument.aliases.begin(), argument.aliases.end(), name) != argument.aliases.end()) {
            return &argument;
        }
    }
    return nullptr;
}

// The separator stands only between parts: {"a", "b"} with ", " gives "a, b", and no parts give
// "".
std::string joinStrings(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

}  // namespace Trelvik::Core::Runtime::Cli
