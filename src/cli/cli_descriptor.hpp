#pragma once
// A command declared as data: its arguments, usage forms, exit codes and examples. One descriptor drives
// the consistency check, usage-form selection, parsing, value checks, the help text and the JSON
// contract. Lists keep declaration order, and that order is the order of every check and every output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Trelvik::Core::Runtime::Cli {

// The codes are part of the contract; values outside the list print as "unknown".
enum class CliValueType : std::int32_t {
    Boolean = 0,
    Integer = 1,
    Number = 2,
    String = 3,
    Path = 4,
    Enum = 5
};

enum class CliStability : std::int32_t { Stable = 0, Experimental = 1, Deprecated = 2 };

struct CliArgument {
    std::string name;  // "--word" for a named argument, a plain word for a positional one
    std::vector<std::string> aliases;
    bool positional = false;
    CliValueType type = CliValueType::String;
    std::string valueName;  // placeholder shown in the help text; empty for a boolean
    bool required = false;
    bool repeatable = false;
    std::optional<std::string> defaultValue;
    std::vector<std::string> allowedValues;  // when not empty, the closed set of accepted values
    std::vector<std::string> conflicts;
    std::string description;
    std::vector<std::string> appliesTo;
    std::string availability;  // free text that only the contract shows
    CliStability stability = CliStability::Stable;
    std::string replacement;  // empty means none
    // Bounds stay text: the contract writes them out verbatim, the checks convert them when needed.
    std::optional<std::string> minimum;
    std::optional<std::string> maximum;
};

struct CliUsageForm {
    std::string name;
    std::string description;
    std::vector<std::string> positionals;  // the positional slots of the command line under this form
    std::vector<std::string> required;
    std::vector<std::string> whenPresent;  // named arguments that must all be mentioned
    std::vector<std::string> whenAbsent;   // named arguments none of which may be mentioned
    std::string selectorArgument;          // a positional whose value selects the form; empty for none
    std::vector<std::string> selectorValues;
    std::vector<std::string> excludedSelectorValues;
};

struct CliExitCode {
    std::int32_t code = 0;
    std::string meaning;
};

struct SystemToolDescriptor {
    std::string schema;
    std::string name;
    std::string summary;
    std::vector<CliArgument> arguments;
    std::vector<CliExitCode> exitCodes;
    std::vector<std::string> examples;
    std::vector<std::string> appliesTo;
    std::vector<CliUsageForm> usageForms;
};

const char* valueTypeName(CliValueType type);
const char* stabilityName(CliStability stability);

// The first argument of either kind with exactly this name, or null. Points into `command`.
const CliArgument* findArgument(const SystemToolDescriptor& command, std::string_view name);

// The first named (non-positional) argument whose name or one of whose aliases is `name`, or null.
const CliArgument* findNamedArgument(const SystemToolDescriptor& command, std::string_view name);

// The elements with `separator` between them; an empty list gives an empty text.
std::string joinStrings(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace Trelvik::Core::Runtime::Cli
