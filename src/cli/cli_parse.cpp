/*
 * Turns an argument vector into a Parsed in fixed stages: check the descriptor, choose the usage
 * form from the raw tokens, consume the tokens from left to right, check requirements and
 * conflicts, then fill in defaults. The form has to be known before the tokens are consumed,
 * because it decides which positional slots exist. Defaults come last so that a default neither
 * satisfies a requirement nor sets off a conflict.
 */
#include "cli/cli_parse.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_usage.hpp"
#include "cli/cli_validate.hpp"
#include "cli/cli_value.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

// Under a form the slots are the ones it lists, in its order; otherwise they are the declared
// positionals. The pointers lead into `command`, and the lookup finds each name because the
// descriptor check has already resolved it.
std::vector<const CliArgument*> positionalSlots(const SystemToolDescriptor& command,
                                                const CliUsageForm* form) {
    std::vector<const CliArgument*> slots;
    if (form != nullptr) {
        for (const std::string& name : form->positionals) {
            slots.push_back(findArgument(command, name));
        }
        return slots;
    }
    for (const CliArgument& argument : command.arguments) {
        if (argument.positional) {
            slots.push_back(&argument);
        }
    }
    return slots;
}

// Good for one run, since run() moves the result out. It keeps a reference to the descriptor and
// the argv pointer, so both must outlive it.
class TokenParser {
public:
    TokenParser(const SystemToolDescriptor& command, const CliUsageForm* form, int argc,
                const char* const* argv)
        : command_(command), slots_(positionalSlots(command, form)), argc_(argc), argv_(argv) {}

    Parsed run() {
        // The header has no increment because token() may itself consume the next element as an
        // option's value. next_ already points past the current token when token() starts.
        for (next_ = 1; next_ < argc_;) {
            token(argv_[next_++]);
        }
        return std::move(parsed_);
    }

private:
    void token(std::string_view token) {
        // Both help spellings are stored under "--help", so one lookup finds either. Only the
        // exact token matches here.
        if (token == kHelpToken || token == kShortHelpToken) {
            parsed_.append(kHelpToken, "true");
            return;
        }
        if (token == kJsonToken) {
            parsed_.append(kJsonToken, "true");
            return;
        }
        // Only the first "=" splits: "--out=a=b" has the name "--out" and the value "a=b". Without
        // "=", find returns npos and substr keeps the whole token.
        const std::size_t equals = token.find('=');
        const std::string_view namePart = token.substr(0, equals);
        if (const CliArgument* option = findNamedArgument(command_, namePart)) {
            const bool attached = equals != std::string_view::npos;
            named(*option, namePart, attached ? std::optional(token.substr(equals + 1)) : std::nullopt);
            return;
        }
        positional(token, namePart);
    }

    // Messages quote the spelling the user typed, while the value is stored under the declared
    // name, so an alias and its argument share one entry.
    void named(const CliArgument& option, std::string_view namePart,
               std::optional<std::string_view> attached) {
        std::string value;
        if (option.type == CliValueType::Boolean) {
            // Even "--flag=" counts as an attached value and is refused.
            if (attached) {
                throw std::invalid_argument("boolean flag does not take a value: " + std::string(namePart));
            }
            value = "true";
        } else if (attached) {
            value = *attached;
        } else if (next_ < argc_) {
            value = argv_[next_++];  // taken as it is, even when it looks like an option
        } else {
            throw std::invalid_argument("missing value for " + std::string(namePart));
        }
        // The value is checked before the duplicate test, so a repeated option with a bad value
        // reports the value. The duplicate test uses the declared name, so an option given once by
        // name and once by alias is a duplicate.
        checkCliValue(option, value);
        if (!option.repeatable && parsed_.has(option.name)) {
            throw std::invalid_argument("duplicate argument: " + std::string(namePart));
        }
        parsed_.append(option.name, std::move(value));
    }

    void positional(std::string_view token, std::string_view namePart) {
        // A leading "-" marks an option, so "-5" is refused as a positional, though it can still
        // follow an option as its value.
        if (namePart.starts_with('-')) {
            throw std::invalid_argument("unknown argument: " + std::string(namePart));
        }
        if (slot_ == slots_.size()) {
            throw std::invalid_argument("unexpected positional argument: " + std::string(token));
        }
        const CliArgument& argument = *slots_[slot_];
        checkCliValue(argument, token);
        parsed_.append(argument.name, std::string(token));
        // A repeatable positional keeps its slot and takes the positional tokens that follow, so a
        // slot behind it is not reached.
        if (!argument.repeatable) {
            ++slot_;
        }
    }

    const SystemToolDescriptor& command_;
    std::vector<const CliArgument*> slots_;
    int argc_;
    const char* const* argv_;
    int next_ = 1;
    std::size_t slot_ = 0;
    Parsed parsed_;
};

// One side naming the other is enough for a conflict, because the list of each present argument is
// checked. The first fault in declaration order is the one raised.
void checkRequirementsAndConflicts(const SystemToolDescriptor& command, const Parsed& parsed) {
    for (const CliArgument& argument : command.arguments) {
        const bool present = parsed.has(argument.name);
        if (argument.required && !present) {
            throw std::invalid_argument("missing required argument: " + argument.name);
        }
        if (!present) {
            continue;
        }
        for (const std::string& conflict : argument.conflicts) {
            if (parsed.has(conflict)) {
                throw std::invalid_argument(argument.name + " conflicts with " + conflict);
            }
        }
    }
}

// These come on top of the arguments' own required flags: an argument can be optional for the
// command and still be required by one form.
void checkFormRequirements(const CliUsageForm& form, const Parsed& parsed) {
    for (const std::string& name : form.required) {
        if (!parsed.has(name)) {
            throw std::invalid_argument("usage form '" + form.name + "' requires argument: " + name);
        }
    }
}

void applyDefaults(const SystemToolDescriptor& command, Parsed& parsed) {
    for (const CliArgument& argument : command.arguments) {
        // A value given on the line keeps the default out altogether, for repeatable arguments
        // too.
        if (argument.defaultValue && !parsed.has(argument.name)) {
            parsed.append(argument.name, *argument.defaultValue);
        }
    }
}

}  // namespace

Parsed parseCommandLine(const SystemToolDescriptor& command, int argc, const char* const* argv) {
    validateCliCommand(command);
    const CliUsageForm* form = selectUsageForm(command, argc, argv);
    Parsed parsed = TokenParser(command, form, argc, argv).run();
    // Returning here lets "--help" work on a line that lacks its required arguments.
    if (parsed.has(kHelpToken)) {
        return parsed;
    }
    checkRequirementsAndConflicts(command, parsed);
    if (form != nullptr) {
        checkFormRequirements(*form, parsed);
    }
    applyDefaults(command, parsed);
    return parsed;
}

}  // namespace Trelvik::Core::Runtime::Cli
