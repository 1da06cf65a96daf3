/*
 * Checks that an inconsistent command descriptor is reported as a programming error before it is
 * used. A valid descriptor is built, damaged in one place and passed to validateCliCommand, and
 * the text of the exception is compared with the expected one. The kind of exception matters as
 * much as the text: descriptor faults are std::logic_error but not the derived
 * std::invalid_argument. Bounds that cannot be converted are the exception to this and have their
 * own test. The last test shows that parsing, help and contract output run the same check.
 */
#include "cli/cli_validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "cli/cli_contract_json.hpp"
#include "cli/cli_help.hpp"
#include "cli/cli_parse.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

// The description is filled in because validation refuses an argument without one; a case that
// needs the fault clears it again.
CliArgument argument(std::string name, bool positional, CliValueType type = CliValueType::String) {
    CliArgument result;
    result.name = std::move(name);
    result.positional = positional;
    result.type = type;
    result.description = "described";
    return result;
}

CliUsageForm form(std::string name) {
    CliUsageForm result;
    result.name = std::move(name);
    result.description = "described";
    return result;
}

// A consistent descriptor that every case below breaks in one place.
SystemToolDescriptor consistentCommand() {
    SystemToolDescriptor command;
    command.name = "tool";
    command.summary = "Does things.";
    CliArgument mode = argument("mode", true, CliValueType::Enum);
    // A required positional may not follow an optional one, so the required "mode" comes before
    // the optional "rest".
    mode.required = true;
    mode.allowedValues = {"a", "b"};
    CliArgument count = argument("--count", false, CliValueType::Integer);
    // Bounds are kept as text. They are compared as numbers, so replacing the minimum by "9.5"
    // puts it above the maximum of 9.
    count.minimum = "1";
    count.maximum = "9";
    // The order is relied on below: index 0 is "mode", 1 is "rest", 2 is "--count" and 3 is
    // "--flag". Moving an argument would make the fault table damage the wrong one.
    command.arguments = {mode, argument("rest", true), count,
                         argument("--flag", false, CliValueType::Boolean)};
    CliUsageForm selected = form("selected");
    selected.positionals = {"mode", "rest"};
    // Requirements may name positional and named arguments alike, while whenPresent and whenAbsent
    // accept named ones only.
    selected.required = {"mode", "--count"};
    selected.whenPresent = {"--count"};
    selected.whenAbsent = {"--flag"};
    // The selector is a positional whose text picks the form. Both its selected and its excluded
    // values must come from the allowed values of "mode", here "a" and "b".
    selected.selectorArgument = "mode";
    selected.selectorValues = {"a"};
    selected.excludedSelectorValues = {"b"};
    command.usageForms = {selected};
    return command;
}

// Pairs a change to a consistent descriptor with the complete message that validation must then
// give.
struct DescriptorFault {
    const char* message;
    std::function<void(SystemToolDescriptor&)> breakIt;
};

TEST(ValidateCliCommand, AcceptsTheConsistentBase) {
    EXPECT_NO_THROW(validateCliCommand(consistentCommand()));
}

TEST(ValidateCliCommand, EachFaultRaisesItsLogicError) {
    using C = SystemToolDescriptor;
    const DescriptorFault faults[] = {
        {"CLI command requires name and summary", [](C& c) { c.name.clear(); }},
        {"CLI command requires name and summary", [](C& c) { c.summary.clear(); }},
        {"CLI argument requires name and description", [](C& c) { c.arguments[2].description.clear(); }},
        {"duplicate CLI argument --count", [](C& c) { c.arguments[3].name = "--count"; }},
        {"duplicate CLI alias mode",
         [](C& c) {
             // "-c" is free, so the message must name the second alias, which repeats the name of
             // the positional at index 0.
             c.arguments[2].aliases = {"-c", "mode"};
         }},
        {"duplicate CLI alias -c",
         [](C& c) {
             c.arguments[2].aliases = {"-c"};
             c.arguments[3].aliases = {"-c"};
         }},
        {"required positional follows optional positional",
         [](C& c) {
             // Both flags are swapped, since making only "rest" required would still leave the
             // required arguments in front.
             c.arguments[0].required = false;
             c.arguments[1].required = true;
         }},
        {"positional argument cannot have aliases", [](C& c) { c.arguments[1].aliases = {"more"}; }},
        {"named CLI argument must start with --", [](C& c) { c.arguments[3].name = "-f"; }},
        {"named CLI argument must start with --", [](C& c) { c.arguments[3].name = "flag"; }},
        {"enum argument requires allowed values", [](C& c) { c.arguments[0].allowedValues.clear(); }},
        {"boolean flag cannot have values or default", [](C& c) { c.arguments[3].defaultValue = "true"; }},
        {"boolean flag cannot have values or default", [](C& c) { c.arguments[3].allowedValues = {"true"}; }},
        {"deprecated argument requires replacement",
         [](C& c) { c.arguments[3].stability = CliStability::Deprecated; }},
        {"numeric range requires integer or number argument",
         [](C& c) { c.arguments[1].maximum.emplace("3"); }},
        {"CLI argument minimum exceeds maximum", [](C& c) { c.arguments[2].minimum.emplace("9.5"); }},
        {"CLI usage form requires name and description", [](C& c) { c.usageForms[0].description.clear(); }},
        {"duplicate CLI usage form selected", [](C& c) { c.usageForms.push_back(c.usageForms[0]); }},
        {"usage form positional is not declared: --count",
         [](C& c) { c.usageForms[0].positionals = {"--count"}; }},
        {"usage form requirement is not declared: --missing",
         [](C& c) { c.usageForms[0].required.push_back("--missing"); }},
        {"usage form selector must be a named argument: rest",
         [](C& c) { c.usageForms[0].whenPresent = {"rest"}; }},
        {"usage form selector must be a named argument: -c",
         [](C& c) {
             // The alias is declared here, so the refusal shows that a form must use the
             // argument's full name and not its alias.
             c.arguments[2].aliases = {"-c"};
             c.usageForms[0].whenAbsent = {"-c"};
         }},
        {"usage form positional selector is not declared: --count",
         [](C& c) { c.usageForms[0].selectorArgument = "--count"; }},
        {"usage form selector value is not allowed: c",
         [](C& c) {
             // "a" remains valid, so the message has to pick out "c" from the list.
             c.usageForms[0].selectorValues = {"a", "c"};
         }},
        {"usage form positional selector needs values",
         [](C& c) {
             // Both lists are emptied while selectorArgument stays set, which leaves the selector
             // no value to compare with.
             c.usageForms[0].selectorValues.clear();
             c.usageForms[0].excludedSelectorValues.clear();
         }},
        {"usage form excluded selector value is not allowed: z",
         [](C& c) { c.usageForms[0].excludedSelectorValues = {"z"}; }},
    };
    for (const DescriptorFault& fault : faults) {
        // Each fault starts from a new descriptor, so the damage of one case cannot hide or cause
        // the error of the next.
        SystemToolDescriptor command = consistentCommand();
        fault.breakIt(command);
        try {
            validateCliCommand(command);
            ADD_FAILURE() << "accepted, expected: " << fault.message;
        } catch (const std::invalid_argument& error) {
            // std::invalid_argument derives from std::logic_error, so this handler must stand
            // first. In the other order the general handler would take both and the difference
            // would go unnoticed.
            ADD_FAILURE() << "a descriptor fault must not look like a user error: " << error.what();
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), fault.message);
        }
    }
}

TEST(ValidateCliCommand, UnreadableBoundsKeepTheConversionErrorKinds) {
    SystemToolDescriptor command = consistentCommand();
    command.arguments[2].maximum = "many";
    // The minimum "1" is still set, so both bounds are converted and compared. Text without a
    // number gives one kind of error and a number too large for a double gives the other.
    EXPECT_THROW(validateCliCommand(command), std::invalid_argument);
    command.arguments[2].maximum = "1e999";
    EXPECT_THROW(validateCliCommand(command), std::out_of_range);
    // A leading number suffices, and one bound alone is not converted.
    command.arguments[2].maximum = "9 apples";
    EXPECT_NO_THROW(validateCliCommand(command));
    // "9 apples" was read as 9 and fitted the range 1 to 9. With the minimum gone there is no pair
    // to compare, so "many", refused above, now passes.
    command.arguments[2].minimum.reset();
    command.arguments[2].maximum = "many";
    EXPECT_NO_THROW(validateCliCommand(command));
}

TEST(ValidateCliCommand, EveryEntryPointChecksTheDescriptorFirst) {
    SystemToolDescriptor command = consistentCommand();
    command.summary.clear();
    // The line asks for help on purpose: even a help request must not get past the descriptor
    // check.
    const char* argv[] = {"tool", "--help"};
    EXPECT_THROW(parseCommandLine(command, 2, argv), std::logic_error);
    EXPECT_THROW(renderCliHelp(command), std::logic_error);
    EXPECT_THROW(renderCliContractJson(command), std::logic_error);
}

}  // namespace
}  // namespace Trelvik::Core::Runtime::Cli
