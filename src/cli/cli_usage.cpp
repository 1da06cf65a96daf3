/*
 * Chooses the usage form by scanning the raw tokens, before the parser knows its positional slots.
 * A form matches when its present, absent and selector conditions hold together. The remaining
 * forms are tried even after a match, so an overlap is an error and declaration order does not
 * settle it. Nothing is stored between calls.
 */
#include "cli/cli_usage.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Trelvik::Core::Runtime::Cli {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool isReserved(std::string_view token) {
    return token == kHelpToken || token == kShortHelpToken || token == kJsonToken;
}

// The name must end the token or be followed by "=": "--out" matches "--out=x" but not "--output".
// Comparing the sizes first keeps the index inside the token.
bool tokenNames(std::string_view token, std::string_view name) {
    return token.starts_with(name) && (token.size() == name.size() || token[name.size()] == '=');
}

bool helpRequested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view token = argv[i];
        if (token == kHelpToken || token == kShortHelpToken) {
            return true;
        }
    }
    return false;
}

// An empty list sets no condition, so a form without conditions matches any command line and
// collides with every other form that matches.
bool formMatches(const SystemToolDescriptor& command, const CliUsageForm& form, int argc,
                 const char* const* argv) {
    for (const std::string& name : form.whenPresent) {
        if (!argumentMentioned(command, argc, argv, name)) {
            return false;
        }
    }
    for (const std::string& name : form.whenAbsent) {
        if (argumentMentioned(command, argc, argv, name)) {
            return false;
        }
    }
    if (form.selectorArgument.empty()) {
        return true;
    }
    const auto selected = positionalSelectorValue(command, argc, argv, form.selectorArgument);
    // A line without a selector token fails the form. With no selectorValues and "list" excluded,
    // "add" matches and "list" does not.
    return selected && (form.selectorValues.empty() || contains(form.selectorValues, *selected)) &&
           !contains(form.excludedSelectorValues, *selected);
}

}  // namespace

bool argumentMentioned(const SystemToolDescriptor& command, int argc, const char* const* argv,
                       std::string_view name) {
    const CliArgument* argument = findArgument(command, name);
    for (int i = 1; i < argc; ++i) {
        const std::string_view token = argv[i];
        if (tokenNames(token, name)) {
            return true;
        }
        if (argument != nullptr &&
            std::any_of(argument->aliases.begin(), argument->aliases.end(),
                        [&](const std::string& alias) { return tokenNames(token, alias); })) {
            return true;
        }
    }
    return false;
}

// Walks the tokens by the parser's rules for reserved tokens, options and their values, and has to
// stay in step with them. The slots are all declared positionals, because the form is not known
// yet.
std::optional<std::string> positionalSelectorValue(const SystemToolDescriptor& command, int argc,
                                                   const char* const* argv, std::string_view selectorName) {
    std::vector<const CliArgument*> slots;
    for (const CliArgument& argument : command.arguments) {
        if (argument.positional) {
            slots.push_back(&argument);
        }
    }
    std::size_t slot = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view token = argv[i];
        if (isReserved(token)) {
            continue;
        }
        const std::size_t equals = token.find('=');
        const std::string_view namePart = token.substr(0, equals);
        if (const CliArgument* option = findNamedArgument(command, namePart)) {
            // In "--mode fast add" the word "fast" belongs to the option and "add" takes the first
            // slot. With "--mode=fast" the value sits in the same token and nothing more is
            // skipped. Stepping past the end merely ends the loop.
            if (equals == std::string_view::npos && option->type != CliValueType::Boolean) {
                ++i;  // the option's value
            }
            continue;
        }
        // An undeclared option takes no slot and is not judged here; the parser raises that fault.
        if (namePart.starts_with('-')) {
            continue;
        }
        if (slot == slots.size()) {
            return std::nullopt;
        }
        // Tested before the slot advances, so a repeatable selector yields its first token.
        if (slots[slot]->name == selectorName) {
            return std::string(token);
        }
        if (!slots[slot]->repeatable) {
            ++slot;
        }
    }
    return std::nullopt;
}

const CliUsageForm* selectUsageForm(const SystemToolDescriptor& command, int argc, const char* const* argv) {
    const CliUsageForm* selected = nullptr;
    for (const CliUsageForm& form : command.usageForms) {
        if (!formMatches(command, form, argc, argv)) {
            continue;
        }
        // Two matches are an error even when help is asked for; the help exception below covers
        // only the case of no match.
        if (selected != nullptr) {
            throw std::invalid_argument("command line matches multiple usage forms: " + selected->name +
                                        ", " + form.name);
        }
        selected = &form;
    }
    if (selected == nullptr && !command.usageForms.empty() && !helpRequested(argc, argv)) {
        throw std::invalid_argument("command line does not match a usage form");
    }
    return selected;
}

}  // namespace Trelvik::Core::Runtime::Cli
