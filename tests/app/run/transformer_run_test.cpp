// A transformer engine in a user system, run through the real binary: a source delivers token ids (or
// embedding vectors) on the token clock, the transformer engine's logits reach a sink, and the shipped
// transformer example is what the generator writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "declaration/system_parser.hpp"
#include "app/program_run.hpp"
#include "support/scratch_directory.hpp"
#include "transformer/kv_cache_step.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/transformer_model.hpp"
#include "transformer_system.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Core::Testing::ScratchDirectory;
using nlohmann::json;

// The binary and the example directory are rooted at build-time macros, so they resolve to the
// same place whichever directory a test runs in.
const fs::path kProgram = QUELNA_BINARY_DIR "/bin/quelna_system_run";
const fs::path kExample = QUELNA_SOURCE_DIR "/examples/transformer-logits";

// The trailing newline closes the record, so a longer input is made by joining calls.
// inputRecord(0, {72.0F}) gives one JSON object for engine "source" with time 0 and a single
// value.
std::string inputRecord(std::int64_t time, const std::vector<float>& values) {
    return json{{"schema", "quelna-input-v1"}, {"engine", "source"}, {"time", time}, {"values", values}}.dump() + "\n";
}

// Writes the system, its artifacts and input records into `scratch` and runs the program there.
Core::Testing::ProgramRun runSystem(const ScratchDirectory& scratch, bool embeddingRoad, const std::string& input,
                              const std::string& output) {
    // The file names given to the program are relative, because it is started with the scratch
    // directory as its working directory.
    scratch.write("system.quelna", Testing::transformerSystemText(embeddingRoad));
    // The flag has to match the one used for the text above: it selects the port name in the
    // system and the same name in the narrator's configuration.
    Testing::writeArtifactFiles(scratch, Quelna::parseSystemText(Testing::transformerSystemText(embeddingRoad), "system.quelna"),
                                Testing::transformerSystemComponents(embeddingRoad), "artifacts");
    scratch.write("input.jsonl", input);
    return Core::Testing::runProgram(kProgram,
                                     {"quelna_system_run", "--system", "system.quelna", "--artifact-manifest",
                                      "artifacts/manifest.json", "--input-stream", "input.jsonl", "--until", "10",
                                      "--output-dir", output},
                                     scratch.path());
}

// A blank or malformed line makes json::parse throw, which fails the calling test. The newline at
// the end of the file adds no extra element, since getline then finds nothing left to read.
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// The narrator's model as the run loads it (the tiny weights of its seed), without the file.
std::shared_ptr<const Quelna::TransformerModel> narratorModel() {
    // The spec and kNarratorWeightSeed are also what the generated checkpoint is built from.
    // Changing either in one place alone would make the exact comparisons below fail.
    const Quelna::TransformerSpec spec = Testing::narratorModelSpec();
    return std::make_shared<const Quelna::TransformerModel>(
        spec, Quelna::Testing::tinyWeights(spec, Testing::kNarratorWeightSeed, true), std::nullopt, std::nullopt);
}

// Values are read as float, the dtype of the ports, so they can be compared exactly with a float
// vector.
std::vector<float> valuesOf(const json& record) {
    return record.at("values").get<std::vector<float>>();
}

// Two runs on the same input check determinism, then the first run's logits are compared with a
// session stepped inside the test.
TEST(TransformerRun, TokenIdsOnTheTokenClockYieldTheLogitsOfADirectSessionDeterministically) {
    const ScratchDirectory scratch;
    const std::vector<std::uint32_t> ids{72, 105, 33};
    // Token ids travel as floats because the port's dtype is float32; small integers such as 105
    // are exact in that type. The record times 0, 1 and 2 are the token positions.
    const std::string input = inputRecord(0, {72.0F}) + inputRecord(1, {105.0F}) + inputRecord(2, {33.0F});
    const Core::Testing::ProgramRun first = runSystem(scratch, false, input, "first");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const Core::Testing::ProgramRun second = runSystem(scratch, false, input, "second");
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const std::string output = scratch.read("first/output.jsonl");
    // Whole files are compared as text, so a difference in key order, number formatting or event
    // order counts as well as one in the values.
    EXPECT_EQ(output, scratch.read("second/output.jsonl"));
    EXPECT_EQ(scratch.read("first/trace.jsonl"), scratch.read("second/trace.jsonl"));

    const std::vector<json> records = jsonLines(output);
    ASSERT_EQ(records.size(), 3U) << output;
    // One session lives through the loop, so the step for 33 is taken after 72 and 105. A new
    // session for each token would lose that context and give different logits.
    Quelna::TransformerSession session(narratorModel(), 1);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const Quelna::TransformerStepResult step = Quelna::stepTransformerSession({1, 1, {ids[k]}, {}}, session, {});
        std::vector<float> expected;
        for (const double value : step.logits.values()) {
            // The session's logits are doubles while the sink receives float32, so they are
            // narrowed first. After that the test needs no tolerance.
            expected.push_back(static_cast<float>(value));
        }
        EXPECT_EQ(records[k].at("time"), k) << "token " << k << " at model time " << k;
        EXPECT_EQ(valuesOf(records[k]), expected) << "token " << k;
    }

    // The narrator's transitions are traced like every other engine's.
    const json runtime = json::parse(first.out);
    EXPECT_EQ(runtime.at("trace_events"), 9);
    // Index 1 is the narrator's place in the system text, which declares source, narrator and sink
    // in that order.
    EXPECT_EQ(runtime.at("engines").at(1).at("id"), "narrator");
    EXPECT_EQ(runtime.at("engines").at(1).at("executions"), 3);
    std::string trace;
    for (const json& event : jsonLines(scratch.read("first/trace.jsonl"))) {
        const std::string hex = event.at("record").get<std::string>();
        // Two hex digits make one byte, so "6e61" becomes "na". The bound at + 1 keeps substr from
        // taking half a pair at the end of the string.
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
            trace.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
        }
    }
    // Only transitions stamped with the run's identity reach the trace; each of the narrator's work
    // events carries its configuration identity.
    std::size_t narratorEvents = 0;
    // The search resumes one character after each match, so every occurrence in the joined records
    // is counted. "narrator-v1" is the config name given to the engine in the system text.
    for (std::size_t at = trace.find("narrator-v1"); at != std::string::npos; at = trace.find("narrator-v1", at + 1)) {
        ++narratorEvents;
    }
    EXPECT_EQ(narratorEvents, 3U);
}

TEST(TransformerRun, AnEmbeddingFromAnotherEngineReachesTheAdapterAsMessageWork) {
    const ScratchDirectory scratch;
    const std::shared_ptr<const Quelna::TransformerModel> model = narratorModel();
    const std::size_t width = model->spec().model_dim;
    std::vector<float> embedding(width);
    for (std::size_t j = 0; j < width; ++j) {
        // Steps of 0.125 from -0.75 give -0.75, -0.625, -0.5 and so on, reaching zero at j = 6.
        // These are exact in binary, so the trip through JSON text adds no rounding.
        embedding[j] = 0.125F * static_cast<float>(j) - 0.75F;
    }
    // A single embedding at time 4, with nothing before it, is accepted, and its output keeps that
    // time. Token ids behave differently, as the next test shows.
    const Core::Testing::ProgramRun run = runSystem(scratch, true, inputRecord(4, embedding), "out");
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<json> records = jsonLines(scratch.read("out/output.jsonl"));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].at("time"), 4);
    const std::span<const double> table = model->weights().token_embedding.values();
    // The expected score of token i is the dot product of row i of the token embedding table with
    // the input vector. The table is stored row by row, so row 2, column 3 is element 2 * width +
    // 3.
    std::vector<float> expected(model->spec().vocabulary, 0.0F);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            // The sum is kept in float and runs in ascending j, because the result is compared
            // exactly. A double accumulator or another order could change the last bits.
            expected[i] = static_cast<float>(table[i * width + j]) * embedding[j] + expected[i];
        }
    }
    EXPECT_EQ(valuesOf(records[0]), expected);
}

TEST(TransformerRun, ATokenOffTheSessionPositionFailsTheRun) {
    const ScratchDirectory scratch;
    // A new session expects its first token at time 0, so a lone record at time 1 has to stop the
    // run.
    const Core::Testing::ProgramRun run = runSystem(scratch, false, inputRecord(1, {5.0F}), "out");
    EXPECT_EQ(run.exitCode, 1);
    // The message is checked along with the exit code, since another failure, such as a bad path,
    // could also end with 1.
    EXPECT_NE(run.err.find("token batch time/size mismatch"), std::string::npos) << run.err;
}

TEST(TransformerExample, ShipsTheGeneratedFilesAndRunsThroughTheProgram) {
    // The declaration and the component files are compared byte for byte, so even a changed line
    // ending in the example fails here.
    EXPECT_EQ(ScratchDirectory::readFile(kExample / "system.quelna"), Testing::transformerSystemText());
    for (const auto& [engine, components] : Testing::transformerSystemComponents()) {
        for (const Testing::ComponentFile& component : components) {
            EXPECT_EQ(ScratchDirectory::readFile(kExample / component.file), component.bytes) << component.file;
        }
    }
    // The manifest is compared as parsed JSON, so its indentation and key order don't matter. The
    // expected one is built from the example's declaration on disk.
    EXPECT_EQ(json::parse(ScratchDirectory::readFile(kExample / "manifest.json")),
              Testing::artifactManifest(Quelna::parseSystemFile(kExample / "system.quelna"),
                                        Testing::transformerSystemComponents()));

    const ScratchDirectory scratch;
    // The program runs inside the example directory so that its relative names resolve there,
    // while the output goes to the scratch directory and leaves the source tree unchanged.
    const Core::Testing::ProgramRun run = Core::Testing::runProgram(
        kProgram,
        {"quelna_system_run", "--system", "system.quelna", "--artifact-manifest", "manifest.json", "--input-stream",
         "input.jsonl", "--until", "10", "--output-dir", (scratch / "out").string()},
        kExample);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["status"], "scheduler-run-complete");
    // The three output lines answer the three token records that the writer below puts into
    // input.jsonl.
    EXPECT_EQ(jsonLines(scratch.read("out/output.jsonl")).size(), 3U);
}

// Writes the example's files; run with --gtest_also_run_disabled_tests after changing the generator.
TEST(TransformerExample, DISABLED_WriteTheExampleFiles) {
    // The declaration must be written before the manifest, which is computed by parsing this file
    // again. The temporary stream closes at the end of the statement, so the text is on disk by
    // then. Binary mode keeps the line endings as generated.
    std::ofstream(kExample / "system.quelna", std::ios::binary) << Testing::transformerSystemText();
    for (const auto& [engine, components] : Testing::transformerSystemComponents()) {
        for (const Testing::ComponentFile& component : components) {
            std::ofstream(kExample / component.file, std::ios::binary) << component.bytes;
        }
    }
    std::ofstream(kExample / "manifest.json", std::ios::binary)
        << Testing::artifactManifest(Quelna::parseSystemFile(kExample / "system.quelna"), Testing::transformerSystemComponents())
                   .dump(2)
        << "\n";
    std::ofstream(kExample / "input.jsonl", std::ios::binary)
        << inputRecord(0, {72.0F}) << inputRecord(1, {105.0F}) << inputRecord(2, {33.0F});
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
