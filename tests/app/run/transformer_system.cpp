/*
 * Builds the declaration of a three-engine system and the files its engines need, in memory and
 * from one model spec, so the declared shapes agree with the model's dimensions. The text and the
 * components are produced by separate calls that share no state. A caller must pass both the same
 * flag, because the port name chosen by it appears in the connection and again in the narrator's
 * configuration.
 */
#include "transformer_system.hpp"

#include <nlohmann/json.hpp>

#include "support/transformer/declared_model.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"

namespace Trelvik::Core::Orchestration::Testing {
namespace {

// The range constructor copies zero bytes too, which matters for binary content such as the
// checkpoint.
std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

Quelna::TransformerSpec narratorModelSpec() {
    return Quelna::Testing::byteVocabularySpec(true);
}

std::string transformerSystemText(bool embeddingRoad) {
    const Quelna::TransformerSpec spec = narratorModelSpec();
    const std::string vocabulary = std::to_string(spec.vocabulary);
    // The same fragment declares the source's output and the narrator's input, so the two ends of
    // the connection cannot differ. Its first word has to equal the port name chosen below.
    const std::string feed = embeddingRoad ? "context schema \"embedding/1\" shape [" + std::to_string(spec.model_dim) + "]"
                                           : "ids schema \"tokens/1\" shape [1]";
    const std::string port = embeddingRoad ? "context" : "ids";
    return "quelna \"1\";\n"
           "system token_logits {\n"
           "  engine source using sync config \"source-v1\" {\n"
           "    output " + feed + " dtype float32 clock token;\n"
           "  }\n"
           "  engine narrator using transformer config \"narrator-v1\" {\n"
           "    input " + feed + " dtype float32 clock token;\n"
           "    output scores schema \"logits/1\" shape [" + vocabulary + "] dtype float32 clock token;\n"
           "  }\n"
           "  engine sink using sync config \"sink-v1\" {\n"
           "    input scores schema \"logits/1\" shape [" + vocabulary + "] dtype float32 clock token;\n"
           "  }\n"
           "  connect feed source." + port + " -> narrator." + port + " delay 0 ns queue 4 overflow block;\n"
           "  connect publish narrator.scores -> sink.scores delay 0 ns queue 4 overflow block;\n"
           "}\n";
}

std::map<std::string, std::vector<ComponentFile>> transformerSystemComponents(bool embeddingRoad) {
    const Quelna::TransformerSpec spec = narratorModelSpec();
    // The checkpoint is bound to its tokenizer through this hash, so it has to come from the
    // tokenizer whose artifact is listed beside it.
    const std::string tokenizerHash = Quelna::ByteTokenizer().descriptor().hash;
    const nlohmann::json narrator = {
        {"schema", "quelna-transformer-engine-v1"},
        {"transformer", "narrator"},
        {"seed", 1},
        {"inputs", embeddingRoad ? nlohmann::json{{"context", "context"}} : nlohmann::json{{"ids", "tokens"}}},
        {"outputs", {{"scores", "logits"}}}};
    // The keys are the engine names used in the system text. File names differ across all engines
    // because the components end up side by side in one directory.
    return {
        {"source", {{"configuration", "source.json", R"({"schema":"quelna-artifact-io-engine-v1","mode":"source"})"}}},
        {"narrator",
         {{"declaration", "narrator.quelna", Quelna::Testing::declarationSource(spec, "narrator")},
          {"checkpoint", "narrator.qctm", textOf(Quelna::Testing::modelFile(spec, kNarratorWeightSeed, tokenizerHash))},
          {"configuration", "narrator.json", narrator.dump(2) + "\n"},
          {"tokenizer", "byte.qbtk", textOf(Quelna::encodeByteTokenizerArtifact())}}},
        {"sink", {{"configuration", "sink.json", R"({"schema":"quelna-artifact-io-engine-v1","mode":"sink"})"}}},
    };
}

}  // namespace Trelvik::Core::Orchestration::Testing
