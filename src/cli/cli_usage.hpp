#pragma once
// Which usage form a command line follows. The choice looks at the raw tokens only (what is mentioned
// and where the selector positional would land), before any token is parsed.

#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_descriptor.hpp"

namespace Trelvik::Core::Runtime::Cli {

// Whether some token after the program path is the argument's name or one of its aliases, alone or
// followed by "=". Every token counts, values of other options and reserved tokens included.
bool argumentMentioned(const SystemToolDescriptor& command, int argc, const char* const* argv,
                       std::string_view name);

// The token that the positional `selectorName` would receive, found without parsing; nothing when no
// token lands in its slot.
std::optional<std::string> positionalSelectorValue(const SystemToolDescriptor& command, int argc,
                                                   const char* const* argv, std::string_view selectorName);

// The one matching form (a pointer into `command`), or null for a command without forms and for a
// line that matches none but asks for help. std::invalid_argument for two matches or, without help,
// for none.
const CliUsageForm* selectUsageForm(const SystemToolDescriptor& command, int argc, const char* const* argv);

// The three tokens that no descriptor declares.
inline constexpr std::string_view kHelpToken = "--help";
inline constexpr std::string_view kShortHelpToken = "-h";
inline constexpr std::string_view kJsonToken = "--json";

}  // namespace Trelvik::Core::Runtime::Cli
