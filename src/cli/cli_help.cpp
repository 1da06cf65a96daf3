/*
 * Builds the help text of a command as one string from its descriptor. The descriptor is checked
 * first, because the usage lines look arguments up by name and dereference the result without a
 * null test. The usage lines come next, one per usage form or a single one made from the
 * arguments, then the summary, the argument entries and the examples. The helpers share no state.
 */
#include "cli/cli_help.hpp"

#include <algorithm>

#include "cli/cli_validate.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

// A boolean flag is complete by being present, and a positional is shown by its name, so neither
// gets a "<VALUE>" part.
bool takesValue(const CliArgument& argument) {
    return !argument.positional && argument.type != CliValueType::Boolean;
}

// "--name <VALUE>" for a named argument with a value, the bare name otherwise.
std::string argumentToken(const CliArgument& argument) {
    return takesValue(argument) ? argument.name + " <" + argument.valueName + ">" : argument.name;
}

// Only for names the descriptor check has found declared.
std::string tokenOf(const SystemToolDescriptor& command, const std::string& name) {
    return argumentToken(*findArgument(command, name));
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// For a command without usage forms. A required "src" and an optional "--mode" with value name
// "MODE" give " src [--mode <MODE>]" after the command name.
std::string plainUsageLine(const SystemToolDescriptor& command) {
    std::string line = "Usage: " + command.name;
    for (const CliArgument& argument : command.arguments) {
        const std::string token = argumentToken(argument);
        line += argument.required ? " " : " [";
        line += token;
        if (!argument.required) {
            line += ']';
        }
    }
    return line;
}

// Puts required positionals first, then the named arguments that select the form, then optional
// positionals. With positionals "action" and "target", only "action" required and "--file" in
// whenPresent, the part after the command name reads " action --file <PATH> [target] [options]"
// for a value name "PATH".
std::string formUsageLine(const SystemToolDescriptor& command, const CliUsageForm& form) {
    std::string line = "Usage: " + command.name;
    for (const std::string& name : form.positionals) {
        if (!contains(form.required, name)) {
            continue;
        }
        // A selector with a single value is printed as that value, since it is the word the user
        // has to type. With two or more values the argument name stands in for them.
        const bool fixedSelector = name == form.selectorArgument && form.selectorValues.size() == 1;
        line += ' ';
        line += fixedSelector ? form.selectorValues.front() : name;
    }
    for (const std::string& name : form.whenPresent) {
        line += ' ';
        line += tokenOf(command, name);
    }
    for (const std::string& name : form.positionals) {
        if (!contains(form.required, name)) {
            line += " [";
            line += name;
            line += ']';
        }
    }
    return line + " [options]";
}

std::string usageLines(const SystemToolDescriptor& command) {
    if (command.usageForms.empty()) {
        return plainUsageLine(command);
    }
    std::string lines;
    for (const CliUsageForm& form : command.usageForms) {
        // The line break goes between forms, not after the last one; the caller adds the blank
        // line before the summary.
        if (!lines.empty()) {
            lines += "\n";
        }
        lines += formUsageLine(command, form);
    }
    return lines;
}

std::string argumentEntry(const CliArgument& argument) {
    std::string entry = "  " + argument.name;
    if (!argument.aliases.empty()) {
        entry += ", " + joinStrings(argument.aliases, ", ");
    }
    if (takesValue(argument)) {
        entry += " <" + argument.valueName + ">";
    }
    entry += "\n      " + argument.description;
    if (!argument.allowedValues.empty()) {
        entry += " Allowed: " + joinStrings(argument.allowedValues, ", ") + ".";
    }
    if (argument.defaultValue) {
        entry += " Default: " + *argument.defaultValue + ".";
    }
    return entry + "\n";
}

}  // namespace

std::string renderCliHelp(const SystemToolDescriptor& command) {
    validateCliCommand(command);
    std::string text = usageLines(command);
    text += "\n\n" + command.summary + "\n\nArguments:\n";
    for (const CliArgument& argument : command.arguments) {
        text += argumentEntry(argument);
    }
    // The help option is not declared in a descriptor, so its entry is written here in the layout
    // that argumentEntry uses.
    text += "  --help\n      Show this help. Add --json for the machine-readable contract.\n";
    if (!command.examples.empty()) {
        text += "\nExamples:\n";
        for (const std::string& example : command.examples) {
            text += "  " + example + "\n";
        }
    }
    return text;
}

}  // namespace Trelvik::Core::Runtime::Cli
