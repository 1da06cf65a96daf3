/*
 * Checks a descriptor and raises an exception at the first fault, leaving the descriptor
 * unchanged. Arguments are checked before usage forms, since forms refer to arguments by name. The
 * parser and the help renderer both run this before anything else and then rely on it, for example
 * when they dereference looked-up arguments without a null test.
 */
#include "cli/cli_validate.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "cli/cli_numbers.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

using NameSet = std::set<std::string, std::less<>>;

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A descriptor bound must start with a number; the two failures keep the kinds a string-to-double
// conversion raises, both of which are logic errors.
double boundValue(const std::string& text) {
    // Trailing text is allowed, so "10ms" reads as 10, the same reading the value check uses for
    // bounds.
    const auto bound = parseNumber(text, false);
    if (bound.status == NumberStatus::OutOfRange) {
        throw std::out_of_range("CLI argument bound is out of range: " + text);
    }
    if (bound.status != NumberStatus::Ok) {
        throw std::invalid_argument("CLI argument bound is not a number: " + text);
    }
    return bound.value;
}

void validateRange(const CliArgument& argument) {
    if (!argument.minimum && !argument.maximum) {
        return;
    }
    // The value check counts other types as 0, so a bound on them would be compared with a number
    // nobody typed.
    if (argument.type != CliValueType::Integer && argument.type != CliValueType::Number) {
        throw std::logic_error("numeric range requires integer or number argument");
    }
    if (argument.minimum && argument.maximum) {
        // Equal bounds pass and leave one permitted number. The maximum is converted first, so its
        // fault is the one raised when neither bound can be read.
        const double maximum = boundValue(*argument.maximum);
        const double minimum = boundValue(*argument.minimum);
        if (maximum < minimum) {
            throw std::logic_error("CLI argument minimum exceeds maximum");
        }
    }
}

void validateArguments(const SystemToolDescriptor& command) {
    NameSet names;
    bool optionalPositionalSeen = false;
    for (const CliArgument& argument : command.arguments) {
        if (argument.name.empty() || argument.description.empty()) {
            throw std::logic_error("CLI argument requires name and description");
        }
        // Names and aliases share one set, so an alias can repeat neither another alias nor the
        // name of an argument. Lookups return the first match, and a duplicate would hide the
        // later argument.
        if (!names.insert(argument.name).second) {
            throw std::logic_error("duplicate CLI argument " + argument.name);
        }
        for (const std::string& alias : argument.aliases) {
            if (!names.insert(alias).second) {
                throw std::logic_error("duplicate CLI alias " + alias);
            }
        }
        // Slots fill from left to right. If an optional "a" stood before a required "b", a single
        // token would go to "a" and "b" would be reported missing, so required positionals must
        // come first.
        if (argument.positional) {
            if (!argument.required) {
                optionalPositionalSeen = true;
            } else if (optionalPositionalSeen) {
                throw std::logic_error("required positional follows optional positional");
            }
            // The lookup by alias skips positionals, so an alias here could not match.
            if (!argument.aliases.empty()) {
                throw std::logic_error("positional argument cannot have aliases");
            }
        } else if (!argument.name.starts_with("--")) {
            // Only the main name needs the prefix; an alias may be short, such as "-o".
            throw std::logic_error("named CLI argument must start with --");
        }
        // An empty list means no restriction in the value check, so an enum without one would
        // accept any text.
        if (argument.type == CliValueType::Enum && argument.allowedValues.empty()) {
            throw std::logic_error("enum argument requires allowed values");
        }
        // A flag's value is the "true" stored when it is present. A default would be stored for an
        // absent flag as well and make it look present.
        if (argument.type == CliValueType::Boolean &&
            (!argument.allowedValues.empty() || argument.defaultValue)) {
            throw std::logic_error("boolean flag cannot have values or default");
        }
        if (argument.stability == CliStability::Deprecated && argument.replacement.empty()) {
            throw std::logic_error("deprecated argument requires replacement");
        }
        validateRange(argument);
    }
}

// Compares exact declared names, so an alias does not count and a usage form has to refer to an
// argument by its main name. The same holds for isNamed.
bool isPositional(const SystemToolDescriptor& command, std::string_view name) {
    const CliArgument* argument = findArgument(command, name);
    return argument != nullptr && argument->positional;
}

bool isNamed(const SystemToolDescriptor& command, std::string_view name) {
    const CliArgument* argument = findArgument(command, name);
    return argument != nullptr && !argument->positional;
}

// Ensures that the selector can tell forms apart: it must be a declared positional, its values
// must be possible ones, and at least one of the two value lists must be filled.
void validateSelector(const SystemToolDescriptor& command, const CliUsageForm& form) {
    if (form.selectorArgument.empty()) {
        return;
    }
    const CliArgument* selector = findArgument(command, form.selectorArgument);
    if (selector == nullptr || !selector->positional) {
        throw std::logic_error("usage form positional selector is not declared: " + form.selectorArgument);
    }
    const auto& allowed = selector->allowedValues;
    for (const std::string& value : form.selectorValues) {
        // An empty allowed list means free text, so any selector value passes. With "add" and
        // "list" allowed, a form selected by "remove" is a fault, because the value check would
        // refuse that word.
        if (!allowed.empty() && !contains(allowed, value)) {
            throw std::logic_error("usage form selector value is not allowed: " + value);
        }
    }
    // With both lists empty, any value would match and the selector would decide nothing.
    if (form.selectorValues.empty() && form.excludedSelectorValues.empty()) {
        throw std::logic_error("usage form positional selector needs values");
    }
    for (const std::string& value : form.excludedSelectorValues) {
        if (!allowed.empty() && !contains(allowed, value)) {
            throw std::logic_error("usage form excluded selector value is not allowed: " + value);
        }
    }
}

void validateUsageForms(const SystemToolDescriptor& command) {
    NameSet names;
    for (const CliUsageForm& form : command.usageForms) {
        if (form.name.empty() || form.description.empty()) {
            throw std::logic_error("CLI usage form requires name and description");
        }
        if (!names.insert(form.name).second) {
            throw std::logic_error("duplicate CLI usage form " + form.name);
        }
        // The parser uses these names as slots, so each must resolve to a positional.
        for (const std::string& entry : form.positionals) {
            if (!isPositional(command, entry)) {
                throw std::logic_error("usage form positional is not declared: " + entry);
            }
        }
        // Either kind of argument may be required here, but it must be declared: values are stored
        // under declared names, and an alias in this list would not be found.
        for (const std::string& entry : form.required) {
            if (findArgument(command, entry) == nullptr) {
                throw std::logic_error("usage form requirement is not declared: " + entry);
            }
        }
        // These conditions look for the argument's own name among the tokens. A positional is
        // given by value, not by name, so only named arguments can serve.
        for (const auto* list : {&form.whenPresent, &form.whenAbsent}) {
            for (const std::string& entry : *list) {
                if (!isNamed(command, entry)) {
                    throw std::logic_error("usage form selector must be a named argument: " + entry);
                }
            }
        }
        validateSelector(command, form);
    }
}

}  // namespace

void validateCliCommand(const SystemToolDescriptor& command) {
    if (command.name.empty() || command.summary.empty()) {
        throw std::logic_error("CLI command requires name and summary");
    }
    // Must run before the form check, which resolves names against the arguments and takes them to
    // be unique.
    validateArguments(command);
    validateUsageForms(command);
}

}  // namespace Trelvik::Core::Runtime::Cli
