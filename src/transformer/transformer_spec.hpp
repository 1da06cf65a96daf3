#pragma once
// The declared shape of one decoder-only transformer: dimensions, position encoding, normalisation,
// feed-forward kind, numeric precisions, embedding tying and typed ports. A plain value record; its
// canonical text and hash (transformer_spec_text.hpp) bind model and session files to it, and
// validateTransformerSpec (transformer_spec_validation.hpp) says whether it describes a runnable model.
//
// The member defaults are those a declaration starts from. The enumerations are stored as raw codes, so a
// record read from a declaration or a file can hold an unknown code that validation then reports.

#include <cstdint>
#include <string>
#include <vector>

namespace Trelvik::Core::Quelna {

enum class TransformerPositionKind : std::uint8_t { Rope = 0 };
enum class TransformerNormalizationKind : std::uint8_t { RmsNorm = 0 };
enum class TransformerFeedForward : std::uint8_t { Gelu = 0, SwiGlu = 1 };
enum class TransformerDType : std::uint8_t { Fp32 = 0, Fp16 = 1, Bf16 = 2 };
enum class TransformerPortDirection : std::uint8_t { Input = 0, Output = 1 };
enum class TransformerPortKind : std::uint8_t { TokenIds = 0, Embedding = 1, Logits = 2 };

struct TransformerPortSpec {
    std::string name;  // unique within the spec
    std::uint8_t direction = static_cast<std::uint8_t>(TransformerPortDirection::Input);
    std::uint8_t kind = static_cast<std::uint8_t>(TransformerPortKind::TokenIds);
    std::uint32_t width = 0;  // element count of one value on the port
    std::string schema;       // required for embedding ports
};

struct TransformerSpec {
    std::uint32_t vocabulary = 0;
    std::uint32_t context = 0;  // maximum number of positions
    std::uint32_t layers = 0;
    std::uint32_t model_dim = 0;  // width of the residual stream
    std::uint32_t ffn_dim = 0;
    std::uint32_t query_heads = 0;
    std::uint32_t kv_heads = 0;  // grouped-query attention: each serves query_heads / kv_heads query heads
    std::uint32_t head_dim = 0;
    std::uint8_t position_kind = static_cast<std::uint8_t>(TransformerPositionKind::Rope);
    double rope_base = 10000.0;
    std::uint8_t normalization_kind = static_cast<std::uint8_t>(TransformerNormalizationKind::RmsNorm);
    double normalization_epsilon = 1e-5;
    std::uint8_t feed_forward = static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu);
    std::uint8_t weights_dtype = static_cast<std::uint8_t>(TransformerDType::Fp32);
    std::uint8_t activations_dtype = static_cast<std::uint8_t>(TransformerDType::Fp32);
    std::uint8_t kv_cache_dtype = static_cast<std::uint8_t>(TransformerDType::Fp32);
    bool tied_embeddings = true;             // the output projection shares the token embedding
    std::vector<TransformerPortSpec> ports;  // in declaration order
};

}  // namespace Trelvik::Core::Quelna
