// Every example of the users' documentation goes through the program's own readers, so the docs cannot
// drift from what the program accepts: a ```circuit block must compile for a JORV engine without a
// finding or warning, a ```circuit error: <message> block must fail with exactly that message, and a
// ```json block must be one JSON document.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "declaration/lexer.hpp"
#include "declaration/quelna_error.hpp"
#include "doc_blocks.hpp"
#include "language/parser.hpp"
#include "language/semantic_analyzer.hpp"
#include "language/topology_builder.hpp"
#include "runtime/runtime_kind.hpp"

namespace Trelvik::Core::Quelna::Testing {
namespace {

// What a JORV engine's run reports for a declaration it refuses, after the tool's name: a syntax
// error with its line and column, a semantic finding behind this lead, or the builder's own message.
constexpr std::string_view kSemanticLead = "JORV declaration semantic validation failed: ";
constexpr std::string_view kCircuitInfo = "circuit";
constexpr std::string_view kCircuitErrorInfo = "circuit error: ";
constexpr std::string_view kJsonInfo = "json";

struct CircuitOutcome {
    std::string error;                  // empty when the declaration compiles
    std::vector<std::string> warnings;  // of the analyzer and the builder
};

// Lexer, parser, analyzer for the jorv kind, then the builder over every declared network (or over
// none, which lowers the configuration blocks alone).
CircuitOutcome compileCircuit(const std::string& source) {
    CircuitOutcome outcome;
    try {
        const Program program = Parser(Lexer(source).tokenize()).parseProgram();
        const AnalysisResult analysis = SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
        outcome.warnings = analysis.warnings;
        if (!analysis.errors.empty()) {
            outcome.error = std::string(kSemanticLead) + analysis.errors.front();
            return outcome;
        }
        std::vector<std::string> networks;
        for (const NetworkDecl& network : program.networks) {
            networks.push_back(network.name);
        }
        if (networks.empty()) {
            networks.emplace_back();
        }
        for (const std::string& network : networks) {
            TopologyBuilder builder(program, static_cast<std::uint32_t>(program.seed.value_or(0)), {});
            builder.buildNetwork(network, outcome.warnings);
        }
    } catch (const QuelnaError& error) {
        outcome.error = std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.what();
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// One line per block that does not hold: empty when every block of `text` does.
std::vector<std::string> blockFaults(const std::string& name, const std::string& text) {
    std::vector<std::string> faults;
    for (const DocBlock& block : fencedBlocks(text)) {
        const std::string where = name + ":" + std::to_string(block.line) + ": ";
        if (!block.closed) {
            faults.push_back(where + "unclosed code block");
            continue;
        }
        if (block.info == kCircuitInfo) {
            const CircuitOutcome outcome = compileCircuit(block.body);
            if (!outcome.error.empty()) {
                faults.push_back(where + "refused: " + outcome.error);
            }
            for (const std::string& warning : outcome.warnings) {
                faults.push_back(where + "warning: " + warning);
            }
        } else if (block.info.starts_with(kCircuitErrorInfo)) {
            const std::string expected = block.info.substr(kCircuitErrorInfo.size());
            const CircuitOutcome outcome = compileCircuit(block.body);
            if (outcome.error != expected) {
                faults.push_back(where + "expected '" + expected + "', got '" + outcome.error + "'");
            }
        } else if (block.info == kJsonInfo) {
            if (!nlohmann::json::accept(block.body)) {
                faults.push_back(where + "invalid JSON");
            }
        }
    }
    return faults;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::filesystem::path> docFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(QUELNA_SOURCE_DIR) / "docs")) {
        if (entry.path().extension() == ".md") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(DocsExamples, EveryBlockOfEveryDocHolds) {
    const std::vector<std::filesystem::path> files = docFiles();
    ASSERT_FALSE(files.empty());
    std::size_t circuitBlocks = 0;
    std::size_t errorBlocks = 0;
    for (const std::filesystem::path& file : files) {
        const std::string text = readText(file);
        for (const DocBlock& block : fencedBlocks(text)) {
            circuitBlocks += block.info == kCircuitInfo ? 1 : 0;
            errorBlocks += block.info.starts_with(kCircuitErrorInfo) ? 1 : 0;
        }
        EXPECT_EQ(blockFaults(file.filename().string(), text), std::vector<std::string>{});
    }
    // The language reference shows both kinds; a change of the fence spelling must not empty the test.
    EXPECT_GT(circuitBlocks, 10U);
    EXPECT_GT(errorBlocks, 10U);
}

// The checker itself: each kind of broken example is caught, and with the line of its fence.
TEST(DocsExamples, BrokenExamplesAreCaught) {
    const std::string text =
        "text\n"
        "```circuit\nneuron lif { }\npopulation p { neurons { a: lif[2]; } }\nnetwork net { use population p "
        "as q; }\n```\n"
        "```circuit\npopulation p { neurons { a: lif[2] } }\n```\n"
        "```circuit error: 1:1: wrong message\npopulation p { neurons { a: lif[2] } }\n```\n"
        "```circuit error: JORV declaration semantic validation failed: x\nneuron lif { }\n```\n"
        "```json\n{\"a\": 1,}\n```\n"
        "```circuit\nnetwork net { connect a -> b { pattern: sideways; } }\n```\n"
        "```circuit\nneuron lif { }\n";
    const std::vector<std::string> faults = blockFaults("t.md", text);
    ASSERT_EQ(faults.size(), 6U);
    EXPECT_EQ(faults[0], "t.md:7: refused: 1:36: ocekavano ';' (u '}')");
    EXPECT_EQ(faults[1], "t.md:10: expected '1:1: wrong message', got '1:36: ocekavano ';' (u '}')'");
    EXPECT_EQ(faults[2], "t.md:13: expected 'JORV declaration semantic validation failed: x', got ''");
    EXPECT_EQ(faults[3], "t.md:16: invalid JSON");
    EXPECT_EQ(faults[4],
              "t.md:19: refused: JORV declaration semantic validation failed: network 'net' connect(src): "
              "endpoint 'a' \xE2\x80\x94 neznamy segment 'a'");
    EXPECT_EQ(faults[5], "t.md:22: unclosed code block");
}

TEST(DocsExamples, BuilderWarningsFailAPlainExample) {
    const std::string text =
        "```circuit\nneuron lif { }\npopulation p { neurons { a: lif[2]; b: lif[3]; }\n"
        "  connect a -> b { pattern: one_to_one; } }\nnetwork net { use population p as q; }\n```\n";
    EXPECT_EQ(blockFaults("t.md", text),
              (std::vector<std::string>{"t.md:1: warning: one_to_one nestejne velikosti (2 vs 3)"}));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna::Testing
