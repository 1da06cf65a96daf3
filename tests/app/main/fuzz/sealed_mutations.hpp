#pragma once
// Mutations of the transformer example's model and tokenizer files that pass their seals. A byte
// changed at random in these files only ever meets a checksum check; these mutations read the shipped
// files with the product's own readers, change what they describe (weight values, header fields,
// directory entries, tokenizer texts and merges) and write the result with the product's own writers,
// so every checksum and hash matches and the run reaches the checks and the forward pass behind them.
// A SealedFiles keeps its own copy of what it read; the example directory need not stay.

#include <filesystem>
#include <string>
#include <vector>

#include "app/main/fuzz/fuzz_random.hpp"
#include "transformer/tokenizer/subword_merge.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_weights.hpp"

namespace QuelnaFuzz {

// A file of a case: its name in the example directory and its new content.
struct CaseFile {
    std::string name;
    std::string bytes;
};

class SealedFiles {
public:
    // Reads narrator.quelna, narrator.qctm and byte.qbtk of `example`; throws what the readers throw.
    explicit SealedFiles(const std::filesystem::path& example);

    // A resealed model file (narrator.qctm).
    std::vector<CaseFile> mutateModel(FuzzRandom& random) const;
    // A resealed tokenizer file (byte.qbtk), with a model rewritten to bind to it in some cases.
    std::vector<CaseFile> mutateTokenizer(FuzzRandom& random) const;

private:
    std::string weightEdits(FuzzRandom& random) const;
    std::string directoryEdits(FuzzRandom& random) const;
    std::string headerEdits(FuzzRandom& random) const;
    std::string model(const Trelvik::Core::Quelna::TransformerWeights& weights,
                      const std::string& binding) const;

    Trelvik::Core::Quelna::TransformerSpec spec_;
    Trelvik::Core::Quelna::TransformerWeights weights_;
    std::string binding_;
    std::string model_;
};

}  // namespace QuelnaFuzz
