/*
 * Generates the report loop: a source stimulates a cortex, the cortex's state goes to a
 * transformer narrator, and the narrator's proposal returns to the cortex as advice. The model
 * spec is the common root, since its model_dim sets the width of the state ports in the system
 * text, the narrator's context port and the size of the jorv population. The cortex is passed to
 * reportLoopComponents() by the caller, so its files can be exchanged while source and narrator
 * stay the same. The output is compared byte for byte with the shipped example, so even a change
 * in whitespace requires writing those files again.
 */
#include "report_loop_system.hpp"

#include <nlohmann/json.hpp>

#include "support/transformer/declared_model.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"

namespace Trelvik::Core::Orchestration::Testing {
namespace {

// Determines the narrator's checkpoint together with the spec and tokenizer hash; another seed
// gives other weights and so may change the labels and stabilities the example test expects.
constexpr std::uint64_t kWeightSeed = 13;
// The width of the stimulus and advice ports: three labels and a confidence.
constexpr std::size_t kReportLoopPortWidth = 4;

// Copies by range, so zero bytes inside a binary artifact are kept.
std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

Quelna::TransformerSpec reportLoopModelSpec() {
    Quelna::TransformerSpec spec = Quelna::Testing::tinySpec(
        {.vocabulary = Quelna::kByteTokenizerVocabulary, .context = 1024, .layers = 1});
    // Set after tinySpec() has filled in the sizes, because the widths are read from the spec
    // itself. "context" is as wide as the model because it receives the cortex state.
    spec.ports = {{"tokens", 0, 0, 1, "tokens/1"},
                  {"logits", 1, 2, spec.vocabulary, "logits/1"},
                  {"embedding", 1, 1, spec.model_dim, "embedding/1"},
                  {"context", 0, 1, spec.model_dim, "embedding/1"}};
    return spec;
}

// Both arguments are pasted in unchanged and must bring their own unit: "1000000 ns" yields "delay
// 1000000 ns queue 4". The stimulus and advice shapes are a literal 4 and must stay equal to
// kReportLoopPortWidth; a fourth vocabulary label would make the advice 5 wide.
std::string reportLoopSystemText(const std::string& steerDelay, const std::string& ttl) {
    const std::string width = std::to_string(reportLoopModelSpec().model_dim);
    return "quelna \"1\";\n"
           "system report_loop {\n"
           "  engine source using sync config \"source-v1\" {\n"
           "    output stimulus schema \"signal/1\" shape [4] dtype float32 clock jorv;\n"
           "  }\n"
           "  engine cortex using jorv config \"cortex-v1\" {\n"
           "    input stimulus schema \"signal/1\" shape [4] dtype float32 clock jorv;\n"
           "    input advice schema \"advice/1\" shape [4] dtype float32 clock jorv;\n"
           "    output state schema \"embedding/1\" shape [" +
           width +
           "] dtype float32 clock jorv;\n"
           "  }\n"
           "  engine narrator using transformer config \"narrator-v1\" {\n"
           "    input state schema \"embedding/1\" shape [" +
           width +
           "] dtype float32 clock jorv;\n"
           "    output proposal schema \"advice/1\" shape [4] dtype float32 clock jorv;\n"
           "  }\n"
           "  connect feed source.stimulus -> cortex.stimulus delay 0 ns queue 4 overflow block;\n"
           "  connect observe cortex.state -> narrator.state delay 0 ns queue 4 overflow block;\n"
           "  connect steer narrator.proposal -> cortex.advice delay " +
           steerDelay +
           " queue 4 overflow block;\n"
           "  report_contract summary using narrator {\n"
           "    inputs [cortex.state];\n"
           "    vocabulary [\"calm\", \"alert\", \"unsure\"];\n"
           "    uncertain \"unsure\";\n"
           "    max_tokens 8;\n"
           "    minimum_confidence 0.0;\n"
           "    minimum_stability 1.0;\n"
           "  }\n"
           "  proposal_return summary_return from summary to cortex.advice {\n"
           "    tasks [\"steer\"];\n"
           "    ttl " +
           ttl +
           ";\n"
           "  }\n"
           "}\n";
}

std::map<std::string, std::vector<ComponentFile>> reportLoopComponents(
    const std::vector<ComponentFile>& cortex) {
    const Quelna::TransformerSpec spec = reportLoopModelSpec();
    // The checkpoint is built with the hash of the same byte tokenizer whose artifact is supplied
    // below, so the two must be changed together.
    const std::string tokenizerHash = Quelna::ByteTokenizer().descriptor().hash;
    // Binds the engine's port "state" to the model's port "context"; the names differ, but both
    // are model_dim wide.
    const nlohmann::json narrator = {{"schema", "quelna-transformer-engine-v1"},
                                     {"transformer", "narrator"},
                                     {"seed", 1},
                                     {"inputs", {{"state", "context"}}}};
    return {
        {"source", {{"configuration", "source.json", kSourceConfiguration}}},
        {"cortex", cortex},
        {"narrator",
         {{"declaration", "narrator.quelna", Quelna::Testing::declarationSource(spec, "narrator")},
          {"checkpoint", "narrator.qctm",
           textOf(Quelna::Testing::modelFile(spec, kWeightSeed, tokenizerHash))},
          {"configuration", "narrator.json", narrator.dump(2) + "\n"},
          {"tokenizer", "byte.qbtk", textOf(Quelna::encodeByteTokenizerArtifact())}}},
    };
}

std::vector<ComponentFile> reportLoopJorvCortex() {
    const std::string ports = std::to_string(kReportLoopPortWidth);
    // The motor group fills what the two port-sized groups leave, so the whole population equals
    // model_dim: a width of 32 would give 4 + 4 + 24. The subtraction is unsigned, so model_dim
    // must be greater than 8.
    const std::string motors = std::to_string(reportLoopModelSpec().model_dim - 2 * kReportLoopPortWidth);
    const std::string declaration =
        "neuron lif { }\n"
        "population cortex {\n"
        "  neurons { sensor: lif[" +
        ports + "]; advisor: lif[" + ports + "]; motor: lif[" + motors +
        "]; }\n"
        "  connect advisor -> motor { pattern: full; weight: 0.8; delay: 1000000; }\n"
        "}\n"
        "network net { use population cortex as pop; }\n";
    // Advice has 40 times the gain of the stimulus. The example test relies on this contrast:
    // stimuli alone leave the cortex still, and advice makes it fire. The horizon of 20000000 ns
    // lies beyond the example's end at 10000000 ns.
    const nlohmann::json configuration = {
        {"schema", "quelna-jorv-engine-v1"},
        {"network", "net"},
        {"seed", 7},
        {"horizon_ns", 20000000},
        {"inputs",
         {{"stimulus", {{"population", "pop.sensor"}, {"gain", 1.0}}},
          {"advice", {{"population", "pop.advisor"}, {"gain", 40.0}}}}},
        {"outputs", {{"state", {{"population", "pop"}, {"readout", "spike_count"}}}}}};
    return {{"declaration", "cortex.quelna", declaration},
            {"configuration", "cortex.json", configuration.dump(2) + "\n"}};
}

// Two stimuli, one step apart; with the two advices they make up the four cortex executions the
// example test counts.
std::string reportLoopExampleInput() {
    std::string input;
    for (const std::int64_t time : {std::int64_t{0}, kReportLoopJorvStepNs}) {
        // The floats are widened to double before printing, so 0.1F is written as
        // 0.10000000149011612. Using double literals would change the bytes of input.jsonl.
        input += nlohmann::json{{"schema", "quelna-input-v1"},
                                {"engine", "source"},
                                {"time", time},
                                {"values", {0.1F, 0.2F, 0.1F, 0.2F}}}
                     .dump() +
                 "\n";
    }
    return input;
}

}  // namespace Trelvik::Core::Orchestration::Testing
