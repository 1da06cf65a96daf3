/*
 * Generates a complete small system: the text that declares three engines and their connections,
 * and the files those engines are configured from. The system text, the narrator's declaration and
 * its checkpoint all build on reportLoopModelSpec(), so a change of the model shape reaches them
 * together. Engine names are repeated in the text and in the component map and have to agree.
 */
#include "report_loop_system.hpp"

#include <nlohmann/json.hpp>

#include "transformer/declared_model.hpp"
#include "transformer/tiny_model.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"

namespace Trelvik::Core::Orchestration::Testing {
namespace {

constexpr std::uint64_t kWeightSeed = 13;

// The iterator range keeps zero bytes, so binary artifacts survive the conversion whole.
std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

Quelna::TransformerSpec reportLoopModelSpec() {
    Quelna::TransformerSpec spec = Quelna::Testing::tinySpec(
        {.vocabulary = Quelna::kByteTokenizerVocabulary, .context = 1024, .layers = 1});
    // Replaces whatever ports tinySpec set. embedding and context share the model width and the
    // schema embedding/1, which is also the schema of cortex.state and narrator.state in the
    // system text.
    spec.ports = {{"tokens", 0, 0, 1, "tokens/1"},
                  {"logits", 1, 2, spec.vocabulary, "logits/1"},
                  {"embedding", 1, 1, spec.model_dim, "embedding/1"},
                  {"context", 0, 1, spec.model_dim, "embedding/1"}};
    return spec;
}

std::string reportLoopSystemText() {
    // The state ports of cortex and narrator must be as wide as the model's context port, so the
    // width is read from the spec rather than written out.
    const std::string width = std::to_string(reportLoopModelSpec().model_dim);
    // The connections form a cycle from cortex to narrator and back. steer closes it and is the
    // only one with a delay above 0.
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
           "  connect steer narrator.proposal -> cortex.advice delay 1 ns queue 4 overflow block;\n"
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
           "    ttl 1 us;\n"
           "  }\n"
           "}\n";
}

std::map<std::string, std::vector<ComponentFile>> reportLoopComponents() {
    const Quelna::TransformerSpec spec = reportLoopModelSpec();
    // Goes into the checkpoint built below, which has to be bound to the same tokenizer that ships
    // as byte.qbtk.
    const std::string tokenizerHash = Quelna::ByteTokenizer().descriptor().hash;
    // inputs maps the engine's port state to the model's port context; transformer repeats the
    // name given to declarationSource.
    const nlohmann::json narrator = {{"schema", "quelna-transformer-engine-v1"},
                                     {"transformer", "narrator"},
                                     {"seed", 1},
                                     {"inputs", {{"state", "context"}}}};
    return {
        {"source", {{"configuration", "source.json", kSourceConfiguration}}},
        {"cortex", {{"configuration", "cortex.json", "{}\n"}}},
        {"narrator",
         {{"declaration", "narrator.quelna", Quelna::Testing::declarationSource(spec, "narrator")},
          {"checkpoint", "narrator.qctm",
           textOf(Quelna::Testing::modelFile(spec, kWeightSeed, tokenizerHash))},
          {"configuration", "narrator.json", narrator.dump(2) + "\n"},
          {"tokenizer", "byte.qbtk", textOf(Quelna::encodeByteTokenizerArtifact())}}},
    };
}

}  // namespace Trelvik::Core::Orchestration::Testing
