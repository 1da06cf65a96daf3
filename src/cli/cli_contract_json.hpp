#pragma once
// The machine-readable command contract: one compact JSON object on one line, members in a fixed order,
// assembled as text. Its string quoting is its own: it escapes only what JSON requires and passes
// every byte of 0x7F and above unchanged, without checking UTF-8.

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_descriptor.hpp"

namespace Trelvik::Core::Runtime::Cli {

inline constexpr std::string_view kCliContractSchema = "quelna-cli-v1";

// The contract followed by "\n".
std::string renderCliContractJson(const SystemToolDescriptor& command);

std::string quoteJsonString(std::string_view text);
std::string jsonStringArray(const std::vector<std::string>& items);

// The command's own scopes, or else the distinct scopes of its arguments in order of first appearance.
std::vector<std::string> contractAppliesTo(const SystemToolDescriptor& command);

}  // namespace Trelvik::Core::Runtime::Cli
