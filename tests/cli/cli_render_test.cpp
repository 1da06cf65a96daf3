/*
 * Compares rendered help and contract JSON with complete expected texts, so spacing, key order and
 * line ends are fixed as well as content. The local argument and command helpers build small
 * descriptors with predictable descriptions, and each test sets only the fields it is about. The
 * last test covers the string quoting on its own, including that quoted ASCII text can be read
 * back by a JSON parser.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "cli/cli_contract_json.hpp"
#include "cli/cli_help.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

// The description is made from the name, so an expected text shows which argument an entry came
// from. The value name stays empty for positionals and flags, which show no <...> part.
CliArgument argument(std::string name, bool positional, CliValueType type, std::string valueName = "") {
    CliArgument result;
    result.name = std::move(name);
    result.positional = positional;
    result.type = type;
    result.valueName = std::move(valueName);
    result.description = "About " + result.name + ".";
    return result;
}

// Leaves forms, examples, exit codes and scopes empty; the tests fill in what they need.
SystemToolDescriptor command(std::vector<CliArgument> arguments) {
    SystemToolDescriptor result;
    result.schema = "quelna-cli-v1";
    result.name = "cmd";
    result.summary = "Does one thing.";
    result.arguments = std::move(arguments);
    return result;
}

// Kept apart because the renderer adds this entry after the declared arguments, although no
// descriptor here declares --help.
const std::string kHelpEntry =
    "  --help\n      Show this help. Add --json for the machine-readable contract.\n";

TEST(RenderCliHelp, WithoutFormsOneUsageLineBracketsWhatIsOptional) {
    CliArgument y = argument("--y", false, CliValueType::String, "Y");
    // Required, so it stands without brackets in the usage line. The line keeps the declared order
    // and does not move required options forward.
    y.required = true;
    CliArgument level = argument("--level", false, CliValueType::Integer, "N");
    // Aliases are listed in the argument entry but not in the usage line.
    level.aliases = {"-l", "--lvl"};
    level.allowedValues = {"1", "2"};
    // The allowed values and the default are appended to the description as sentences of their
    // own; arguments without them get no such text.
    level.defaultValue = "1";
    const SystemToolDescriptor cmd = command({argument("x", true, CliValueType::Path), y,
                                              argument("--flag", false, CliValueType::Boolean), level});
    EXPECT_EQ(renderCliHelp(cmd),
              "Usage: cmd [x] --y <Y> [--flag] [--level <N>]\n\nDoes one thing.\n\nArguments:\n"
              "  x\n      About x.\n"
              "  --y <Y>\n      About --y.\n"
              "  --flag\n      About --flag.\n"
              "  --level, -l, --lvl <N>\n      About --level. Allowed: 1, 2. Default: 1.\n" +
                  kHelpEntry);
}

TEST(RenderCliHelp, FormLinesShowRequiredPositionalsFixedSelectorsAndPresentOptions) {
    CliArgument mode = argument("mode", true, CliValueType::Enum);
    mode.allowedValues = {"build", "test"};
    SystemToolDescriptor cmd = command({mode, argument("files", true, CliValueType::Path),
                                        argument("--out", false, CliValueType::Path, "DIR"),
                                        argument("--fast", false, CliValueType::Boolean)});
    CliUsageForm build;
    build.name = "build";
    build.description = "Build.";
    // "files" is not in required, so it is shown in brackets, after the options.
    build.positionals = {"mode", "files"};
    build.required = {"mode", "--out"};  // a required option shows only through when_present
    build.whenPresent = {"--out", "--fast"};
    build.selectorArgument = "mode";
    // A single selector value is printed as a literal, so the line reads "cmd build" and not "cmd
    // mode".
    build.selectorValues = {"build"};
    // The copy keeps --out in required, but the empty whenPresent below keeps it out of this
    // form's usage line.
    CliUsageForm other = build;
    other.name = "other";
    other.positionals = {"mode"};
    other.whenPresent = {};
    // With two possible values no literal can be shown, so the line falls back to the argument's
    // name.
    other.selectorValues = {"build", "test"};
    cmd.usageForms = {build, other};
    // The examples section is written only when there are examples; the test above has none and
    // ends with the help entry.
    cmd.examples = {"cmd build --out o --fast a b"};
    EXPECT_EQ(renderCliHelp(cmd),
              "Usage: cmd build --out <DIR> --fast [files] [options]\n"
              "Usage: cmd mode [options]\n\nDoes one thing.\n\nArguments:\n"
              "  mode\n      About mode. Allowed: build, test.\n"
              "  files\n      About files.\n"
              "  --out <DIR>\n      About --out.\n"
              "  --fast\n      About --fast.\n" +
                  kHelpEntry + "\nExamples:\n  cmd build --out o --fast a b\n");
}

TEST(RenderCliContractJson, WritesBoundsVerbatimAndAbsentTextsAsNull) {
    CliArgument count = argument("--count", false, CliValueType::Integer, "N");
    // Bounds are copied out as bare JSON numbers, giving "minimum":0, while the default keeps its
    // quotes and becomes "2".
    count.minimum = "0";
    count.defaultValue = "2";
    count.stability = CliStability::Deprecated;
    count.replacement = "--number";
    // Unlike default and replacement, an availability that is not set is written as an empty
    // string, not as null; "mode" shows this.
    count.availability = "linux";
    count.appliesTo = {"b", "a"};
    CliArgument mode = argument("mode", true, CliValueType::String);
    // The command has no scopes of its own, so they are gathered from the arguments in order of
    // first appearance: b, a, then c. The second "a" is dropped and nothing is sorted.
    mode.appliesTo = {"a", "c"};
    SystemToolDescriptor cmd = command({count, mode});
    CliUsageForm form;
    form.name = "f";
    form.description = "Form.";
    form.positionals = {"mode"};
    form.selectorArgument = "mode";
    form.excludedSelectorValues = {"x"};
    cmd.usageForms = {form};
    cmd.exitCodes = {{-1, "odd"}};
    EXPECT_EQ(
        renderCliContractJson(cmd),
        R"({"schema":"quelna-cli-v1","name":"cmd","summary":"Does one thing.","applies_to":["b","a","c"],)"
        R"("arguments":[{"name":"--count","aliases":[],"positional":false,"type":"integer","value_name":"N",)"
        R"("required":false,"repeatable":false,"default":"2","allowed_values":[],"conflicts":[],)"
        R"("description":"About --count.","applies_to":["b","a"],"availability":"linux","stability":"deprecated",)"
        R"("replacement":"--number","minimum":0,"maximum":null},)"
        R"({"name":"mode","aliases":[],"positional":true,"type":"string","value_name":"","required":false,)"
        R"("repeatable":false,"default":null,"allowed_values":[],"conflicts":[],"description":"About mode.",)"
        R"("applies_to":["a","c"],"availability":"","stability":"stable","replacement":null,"minimum":null,)"
        R"("maximum":null}],"usage_forms":[{"name":"f","description":"Form.","positionals":["mode"],"required":[],)"
        R"("when_present":[],"when_absent":[],"selector_argument":"mode","selector_values":[],)"
        R"("excluded_selector_values":["x"]}],"exit_codes":[{"code":-1,"meaning":"odd"}],"examples":[]})"
        "\n");
}

// Scopes of the arguments count only when the command has none; the two lists are not merged.
TEST(RenderCliContractJson, CommandScopesWinOverArgumentScopes) {
    CliArgument scoped = argument("--a", false, CliValueType::String, "A");
    scoped.appliesTo = {"x"};
    SystemToolDescriptor cmd = command({scoped});
    cmd.appliesTo = {"own"};
    EXPECT_EQ(contractAppliesTo(cmd), std::vector<std::string>{"own"});
    cmd.appliesTo.clear();
    cmd.arguments.clear();
    EXPECT_EQ(contractAppliesTo(cmd), std::vector<std::string>{});
    // Empty lists keep their keys and are written as [], so a reader can rely on the keys being
    // there.
    EXPECT_NE(renderCliContractJson(cmd).find(R"("applies_to":[],"arguments":[],"usage_forms":[])"),
              std::string::npos);
}

TEST(QuoteJsonString, EscapesControlBytesQuotesAndBackslashesOnly) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"tab\there", R"("tab\there")"},
        {std::string("\b\f\n\r", 4), R"("\b\f\n\r")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f\x80\xff", "\"\x7f\x80\xff\""},
        {"/ unchanged", R"("/ unchanged")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoteJsonString(c.text), c.quoted);
    }
    // What it writes for ASCII reads back as the same text.
    const std::string controls = "a\x02\tb\"\\";
    // Limited to ASCII because bytes pass unchecked: a lone 0xff would be quoted as it is, and the
    // parser rejects invalid UTF-8.
    EXPECT_EQ(nlohmann::json::parse(quoteJsonString(controls)).get<std::string>(), controls);
    EXPECT_EQ(jsonStringArray({}), "[]");
    // Elements are quoted by the same rules and joined by commas without spaces.
    EXPECT_EQ(jsonStringArray({"a", "b\n"}), R"(["a","b\n"])");
}

}  // namespace
}  // namespace Trelvik::Core::Runtime::Cli
