/*
 * Checks the descriptors of the system tools from their names to the command lines they accept.
 * Rendered help and contracts are compared with stored golden files, and the stored contracts are
 * also parsed as JSON to check the traits they share. The command line tests pass a descriptor and
 * a list of tokens to parseTokens, which folds the parsed entries or the error into one value to
 * compare.
 */
#include "app/main/system_tool_descriptor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/cli_contract_json.hpp"
#include "cli/cli_help.hpp"
#include "cli/command_line_harness.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

using Testing::invalid;
using Testing::ParseCase;
using Testing::parseTokens;
using Testing::success;

// Each name is both the lookup key of a descriptor and the first part of its golden file names, so
// a new entry needs a help file and a contract file.
const char* const kTools[] = {"quelna_system_run", "quelna_system_inspect", "quelna_system_replay",
                              "quelna_system_benchmark"};

std::string readGolden(const std::string& file) {
    // Binary mode keeps line ends as they are stored, which a comparison byte for byte depends on.
    std::ifstream in(std::string(QUELNA_SOURCE_DIR) + "/tests/cli/golden/" + file, std::ios::binary);
    // A missing file is recorded as a failure but does not stop the test; the caller goes on with
    // an empty string.
    EXPECT_TRUE(in) << "missing golden file " << file;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(SystemToolDescriptor, HelpAndContractMatchTheGoldenFilesByteForByte) {
    for (const char* tool : kTools) {
        SCOPED_TRACE(tool);
        const SystemToolDescriptor descriptor = systemToolDescriptor(tool);
        EXPECT_EQ(renderCliHelp(descriptor), readGolden(std::string(tool) + ".help.txt"));
        EXPECT_EQ(renderCliContractJson(descriptor), readGolden(std::string(tool) + ".contract.json"));
    }
}

TEST(SystemToolDescriptor, GoldenContractsAreOneLineOfValidJsonWithTheSharedArgumentTraits) {
    for (const char* tool : kTools) {
        SCOPED_TRACE(tool);
        const std::string text = readGolden(std::string(tool) + ".contract.json");
        // This must come before the newline check. On empty text find returns npos and size() - 1
        // wraps round to the same value, so the next comparison would pass.
        ASSERT_FALSE(text.empty());
        // The first newline must be the last byte, which rules out both a second line and a
        // missing line end.
        EXPECT_EQ(text.find('\n'), text.size() - 1);
        const nlohmann::json contract = nlohmann::json::parse(text);
        EXPECT_EQ(contract.at("schema"), "quelna-cli-v1");
        EXPECT_EQ(contract.at("name"), tool);
        EXPECT_EQ(contract.at("applies_to"), nlohmann::json::array({"orchestration"}));
        EXPECT_EQ(contract.at("exit_codes").size(), 3u);
        for (const nlohmann::json& argument : contract.at("arguments")) {
            EXPECT_EQ(argument.at("availability"), "always");
            EXPECT_EQ(argument.at("stability"), "stable");
            for (const char* key : {"replacement", "default", "minimum", "maximum"}) {
                // at() throws for a missing key, so the contract has to write these keys out with
                // an explicit null.
                EXPECT_TRUE(argument.at(key).is_null()) << key;
            }
        }
        // Usage forms must be present for quelna_system_run and empty for the other tools: for run
        // both sides are false, for the rest both are true.
        EXPECT_EQ(contract.at("usage_forms").empty(), std::string(tool) != "quelna_system_run");
    }
}

TEST(SystemToolDescriptor, OnlyTheFourExactNamesAreKnown) {
    // Near misses show that the name is compared whole: a shortened name, other letter case, an
    // added suffix and a trailing blank are all refused.
    for (const char* name : {"quelna_system", "Quelna_System_Run", "quelna_system_run.test",
                             "quelna_system_run ", "quelna_validate_zavk_levelized", ""}) {
        try {
            systemToolDescriptor(name);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "unknown system tool descriptor: " + std::string(name));
        }
    }
}

// Covers the validation, preflight and start forms of the run tool. The form is chosen from the
// tokens before values are read, so an option name can count for the choice and later turn out to
// be another option's value. A flag given without a value is stored as "true", and a repeated help
// flag is stored once for each time it appears.
TEST(SystemToolDescriptor, RunToolCommandLines) {
    const SystemToolDescriptor run = systemToolDescriptor("quelna_system_run");
    // These three options together select the start form; adding "--dry-run" would turn the line
    // into a preflight.
    const std::vector<std::string> start = {
        "--system", "s.quelna", "--output-dir", "out", "--artifact-manifest", "m.json"};
    const auto startWith = [&](std::vector<std::string> more) {
        std::vector<std::string> tokens = start;
        tokens.insert(tokens.end(), more.begin(), more.end());
        return tokens;
    };
    const Parsed::Entries startEntries = {
        {"--artifact-manifest", {"m.json"}}, {"--output-dir", {"out"}}, {"--system", {"s.quelna"}}};
    // The parameter is a copy because merge moves its entries out. A name already present keeps
    // its old value, so "more" should hold only new names.
    const auto startPlus = [&](Parsed::Entries more) {
        Parsed::Entries entries = startEntries;
        entries.merge(more);
        return entries;
    };

    // In "--output-dir --system --dry-run --artifact-manifest m" the first option takes "--system"
    // as its value, so the line matches preflight but then lacks "--system". Text that does not
    // start with a dash is positional even when it contains "=", as in "a=b". A value is checked
    // before repetition: "--until 1 --until x" complains about "x", while "--until 1 --until 2"
    // reports the duplicate. "--system --help" is no help request for the parsed result, since
    // "--help" becomes the value of "--system".
    const ParseCase cases[] = {
        // The validation form and its positional.
        {{}, success({})},
        {{"build/bin"}, success({{"bin-dir", {"build/bin"}}})},
        {{"build/bin", "other"}, invalid("unexpected positional argument: other")},
        {{"bin-dir"}, success({{"bin-dir", {"bin-dir"}}})},
        {{"a=b"}, success({{"bin-dir", {"a=b"}}})},
        {{"=x"}, success({{"bin-dir", {"=x"}}})},
        {{""}, success({{"bin-dir", {""}}})},
        {{"-"}, invalid("unknown argument: -")},
        {{"--bogus=1"}, invalid("unknown argument: --bogus")},
        // Lines that fit no form are refused before any token is read.
        {{"--system"}, invalid("command line does not match a usage form")},
        {{"--system", "s.quelna"}, invalid("command line does not match a usage form")},
        {{"--system", "s", "--dry-run", "--output-dir", "o", "--artifact-manifest", "m", "--until", "5"},
         invalid("command line does not match a usage form")},
        {{"--system", "s", "--output-dir", "o"}, invalid("command line does not match a usage form")},
        {{"--json", "--system", "s"}, invalid("command line does not match a usage form")},
        // Preflight, and option-like values taken as values.
        {{"--system", "s", "--dry-run", "--output-dir", "o", "--artifact-manifest", "m"},
         success({{"--artifact-manifest", {"m"}},
                  {"--dry-run", {"true"}},
                  {"--output-dir", {"o"}},
                  {"--system", {"s"}}})},
        {{"--output-dir", "--system", "--dry-run", "--artifact-manifest", "m"},
         invalid("usage form 'preflight' requires argument: --system")},
        {{"--system", "--dry-run", "--output-dir", "o", "--artifact-manifest", "m"},
         invalid("usage form 'preflight' requires argument: --dry-run")},
        {{"--system", "s", "--dry-run=yes", "--output-dir", "o", "--artifact-manifest", "m"},
         invalid("boolean flag does not take a value: --dry-run")},
        // Start, with its integer and its repeatable root.
        {startWith({"--root-engine", "b", "--root-engine=a", "--root-engine", "b", "--until", "100"}),
         success(startPlus({{"--root-engine", {"b", "a", "b"}}, {"--until", {"100"}}}))},
        {startWith({"--until", "-5"}), success(startPlus({{"--until", {"-5"}}}))},
        {startWith({"--until="}), invalid("invalid integer value '' for --until")},
        {startWith({"--until", "abc"}), invalid("invalid integer value 'abc' for --until")},
        {startWith({"--until", "99999999999999999999"}),
         invalid("invalid integer value '99999999999999999999' for --until")},
        {startWith({"--until", "1", "--until", "x"}), invalid("invalid integer value 'x' for --until")},
        {startWith({"--until", "1", "--until", "2"}), invalid("duplicate argument: --until")},
        {startWith({"--input-stream"}), invalid("missing value for --input-stream")},
        {startWith({"build/bin"}), invalid("unexpected positional argument: build/bin")},
        // Help requests: "-h" is "--help", and a help token excuses a line that fits no form.
        {{"-h", "--help", "--json"}, success({{"--help", {"true", "true"}}, {"--json", {"true"}}})},
        {{"--json"}, success({{"--json", {"true"}}})},
        {{"--system", "s", "--help"}, success({{"--help", {"true"}}, {"--system", {"s"}}})},
        {{"--system", "--help"}, success({{"--system", {"--help"}}})},
        {{"out", "--system", "--help"}, invalid("bin-dir conflicts with --system")},
        {{"--help", "--bogus"}, invalid("unknown argument: --bogus")},
    };
    for (const ParseCase& c : cases) {
        // The tokens are added to the message because the compared outcomes alone do not tell
        // which line of the table failed.
        EXPECT_EQ(parseTokens(run, c.tokens), c.expected) << Testing::describe(c.tokens);
    }
}

TEST(SystemToolDescriptor, FileToolsNeedTheirOnePositional) {
    // The second member is the name under which the positional is stored and reported, and it
    // differs between the tools.
    const struct {
        const char* tool;
        const char* argument;
    } tools[] = {{"quelna_system_inspect", "manifest"},
                 {"quelna_system_replay", "log"},
                 {"quelna_system_benchmark", "log"}};
    for (const auto& [tool, argument] : tools) {
        SCOPED_TRACE(tool);
        const SystemToolDescriptor descriptor = systemToolDescriptor(tool);
        EXPECT_EQ(parseTokens(descriptor, {}),
                  invalid(std::string("missing required argument: ") + argument));
        EXPECT_EQ(parseTokens(descriptor, {"f.json"}), success({{argument, {"f.json"}}}));
        // The first token fills the only positional, so the second has no place left and is the
        // one named in the error.
        EXPECT_EQ(parseTokens(descriptor, {"f.json", "g.json"}),
                  invalid("unexpected positional argument: g.json"));
        // A help request excuses the missing positional that was an error for the empty line
        // above.
        EXPECT_EQ(parseTokens(descriptor, {"--help"}), success({{"--help", {"true"}}}));
    }
}

}  // namespace
}  // namespace Trelvik::Core::Runtime::Cli
