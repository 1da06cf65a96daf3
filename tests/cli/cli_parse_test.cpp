/*
 * Feeds token lists to the command-line parser and compares the whole outcome, either the stored
 * values or the exact error text. Most cases use builderCommand, whose two usage forms split on
 * the value of "mode"; some tests change a copy of it to reach parsing without forms or with
 * overlapping forms. The last test covers the helpers that scan raw tokens, which have to agree
 * with the parser about which tokens are positional.
 */
#include "cli/cli_parse.hpp"

#include <gtest/gtest.h>

#include "cli/cli_usage.hpp"
#include "cli/command_line_harness.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

using Testing::invalid;
using Testing::ParseCase;
using Testing::parseTokens;
using Testing::success;

// Leaves the argument optional, with no aliases, bounds or conflicts; callers add what a case
// needs.
CliArgument argument(std::string name, bool positional, CliValueType type) {
    CliArgument result;
    result.name = std::move(name);
    result.positional = positional;
    result.type = type;
    result.description = "described";
    return result;
}

// Features the tool descriptors do not use: aliases, defaults, bounds, a repeatable positional, an
// enum selector and forms chosen by its value.
SystemToolDescriptor builderCommand() {
    SystemToolDescriptor command;
    command.name = "builder";
    command.summary = "Builds.";
    CliArgument mode = argument("mode", true, CliValueType::Enum);
    mode.required = true;
    mode.allowedValues = {"build", "test", "clean"};
    CliArgument files = argument("files", true, CliValueType::Path);
    files.repeatable = true;
    CliArgument level = argument("--level", false, CliValueType::Integer);
    level.aliases = {"-l"};
    // Defaults and bounds are held as text. The bounds are inclusive limits on the number, so 10
    // is refused although it is a valid integer.
    level.defaultValue = "3";
    level.minimum = "0";
    level.maximum = "9";
    CliArgument verbose = argument("--verbose", false, CliValueType::Boolean);
    verbose.aliases = {"-v"};
    CliArgument quiet = argument("--quiet", false, CliValueType::Boolean);
    // Declared on one side only; giving both flags is still refused, and the message starts with
    // the argument that declares the conflict.
    quiet.conflicts = {"--verbose"};
    CliArgument tag = argument("--tag", false, CliValueType::String);
    // --level has a default, so this conflict would always fire if defaults were filled in before
    // conflicts were checked.
    tag.conflicts = {"--level"};
    command.arguments = {
        mode, files, level, verbose, quiet, tag, argument("--ratio", false, CliValueType::Number)};

    // Chosen only for mode "build"; the form below excludes just that value. The two are
    // complementary, so a line with a valid mode fits exactly one of them.
    CliUsageForm build;
    build.name = "build";
    build.description = "Build files.";
    build.positionals = {"mode", "files"};
    build.required = {"mode"};
    build.selectorArgument = "mode";
    build.selectorValues = {"build"};
    CliUsageForm other;
    other.name = "other";
    other.description = "Anything else.";
    // With a single slot, a second positional is an error: "test a" is refused while "build a" is
    // accepted.
    other.positionals = {"mode"};
    other.required = {"mode"};
    other.selectorArgument = "mode";
    other.excludedSelectorValues = {"build"};
    command.usageForms = {build, other};
    return command;
}

TEST(ParseCommandLine, BuilderCommandLines) {
    const ParseCase cases[] = {
        // The selector's value picks the form, and with it the positional slots.
        {{"build", "a", "b"}, success({{"--level", {"3"}}, {"files", {"a", "b"}}, {"mode", {"build"}}})},
        {{"test", "a"}, invalid("unexpected positional argument: a")},
        {{"run"}, invalid("invalid value 'run' for mode (expected build, test, clean)")},
        {{}, invalid("command line does not match a usage form")},
        {{"-l", "2", "build"}, success({{"--level", {"2"}}, {"mode", {"build"}}})},
        {{"--level=2", "-v", "test"},
         success({{"--level", {"2"}}, {"--verbose", {"true"}}, {"mode", {"test"}}})},
        // Aliases are stored under the declared name; messages show what was typed.
        {{"build", "-l=5", "--level", "6"}, invalid("duplicate argument: --level")},
        {{"build", "--level", "4", "-l", "x"}, invalid("invalid integer value 'x' for --level")},
        {{"build", "-l", "10"}, invalid("invalid integer value '10' for --level")},
        {{"build", "-v=1"}, invalid("boolean flag does not take a value: -v")},
        {{"build", "-l"}, invalid("missing value for -l")},
        {{"build", "-x=1"}, invalid("unknown argument: -x")},
        {{"build", "--ratio", "1e3"},
         success({{"--level", {"3"}}, {"--ratio", {"1e3"}}, {"mode", {"build"}}})},
        {{"build", "--ratio", "1.5x"}, invalid("invalid number value '1.5x' for --ratio")},
        // Conflicts are judged on what was given, before defaults.
        {{"build", "--verbose", "--quiet"}, invalid("--quiet conflicts with --verbose")},
        {{"build", "--tag", "t"}, success({{"--level", {"3"}}, {"--tag", {"t"}}, {"mode", {"build"}}})},
        {{"build", "--tag", "t", "-l", "1"}, invalid("--tag conflicts with --level")},
        // Help skips requirements and defaults, but not per-token faults.
        {{"--help"}, success({{"--help", {"true"}}})},
        {{"-h", "build", "-l", "12"}, invalid("invalid integer value '12' for --level")},
    };
    const SystemToolDescriptor command = builderCommand();
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parseTokens(command, c.tokens), c.expected) << Testing::describe(c.tokens);
    }
}

TEST(ParseCommandLine, WithoutFormsEveryPositionalIsASlotAndARepeatableOneTakesTheRest) {
    SystemToolDescriptor command = builderCommand();
    // Without forms, the slots are the positional arguments in the order they are declared.
    command.usageForms.clear();
    // Comes after the repeatable "files", which takes all remaining tokens, so this slot stays
    // empty. It is not required, so that is no error.
    command.arguments.push_back(argument("never", true, CliValueType::String));
    EXPECT_EQ(parseTokens(command, {"clean", "a", "b", "c"}),
              success({{"--level", {"3"}}, {"files", {"a", "b", "c"}}, {"mode", {"clean"}}}));
    // With no form to match, the missing argument is named directly.
    EXPECT_EQ(parseTokens(command, {"-v"}), invalid("missing required argument: mode"));
}

TEST(ParseCommandLine, TwoMatchingFormsAreRefused) {
    SystemToolDescriptor command = builderCommand();
    // Now "other" refuses only "clean", so "build" fits both forms.
    command.usageForms[1].excludedSelectorValues = {"clean"};
    EXPECT_EQ(parseTokens(command, {"build"}),
              invalid("command line matches multiple usage forms: build, other"));
    // Help excuses a line that fits no form, not one that fits two.
    EXPECT_EQ(parseTokens(command, {"build", "--help"}),
              invalid("command line matches multiple usage forms: build, other"));
}

TEST(UsageSelection, MentionsAndSelectorScanLookAtRawTokens) {
    const SystemToolDescriptor command = builderCommand();
    const auto mentioned = [&](std::vector<std::string> tokens, const char* name) {
        const auto argv = Testing::argumentVector(tokens);
        return argumentMentioned(command, static_cast<int>(argv.size()), argv.data(), name);
    };
    // An alias counts as its declared name, and the "=4" part is not compared.
    EXPECT_TRUE(mentioned({"-l=4"}, "--level"));
    EXPECT_TRUE(mentioned({"--tag", "--level"}, "--level"));  // an option's value still counts
    // The name has to match in full: neither a longer option nor a value glued to the alias
    // counts.
    EXPECT_FALSE(mentioned({"--levels"}, "--level"));
    EXPECT_FALSE(mentioned({"-lx"}, "--level"));

    const auto selector = [&](std::vector<std::string> tokens) {
        const auto argv = Testing::argumentVector(tokens);
        return positionalSelectorValue(command, static_cast<int>(argv.size()), argv.data(), "files");
    };
    // "build" is the value of --tag; -v, --json and the unknown option take none. That leaves
    // "test" for the first slot, mode, and "a" for the second, files.
    EXPECT_EQ(selector({"--tag", "build", "-v", "--json", "--unknown", "test", "a"}), "a");
    // --tag=x carries its own value, so "build" fills mode and nothing is left for files.
    EXPECT_EQ(selector({"--tag=x", "build"}), std::nullopt);

    // Reserved tokens stay reserved even when a descriptor declares an option of that name, in the
    // scan as in the parse.
    SystemToolDescriptor shadowing = builderCommand();
    // If this declaration were followed, --json would take "build" as its value, "a" would become
    // the mode and files would be empty.
    shadowing.arguments.push_back(argument("--json", false, CliValueType::String));
    const std::vector<std::string> tokens = {"--json", "build", "a"};
    const auto argv = Testing::argumentVector(tokens);
    EXPECT_EQ(positionalSelectorValue(shadowing, static_cast<int>(argv.size()), argv.data(), "files"), "a");
    EXPECT_EQ(parseTokens(shadowing, tokens),
              success({{"--json", {"true"}}, {"--level", {"3"}}, {"files", {"a"}}, {"mode", {"build"}}}));
}

}  // namespace
}  // namespace Trelvik::Core::Runtime::Cli
