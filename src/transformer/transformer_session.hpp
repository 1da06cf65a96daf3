#pragma once
// The mutable decoding state of one model: the position (tokens consumed), the consumed tokens, the
// KV cache, the xorshift64* generator's state and draw count, and opaque tokenizer state bytes. A
// session shares its model (never null) and belongs to one owner on one thread.
//
// Every setter takes its argument over; a refused argument is released and the session is unchanged.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transformer/dense_tensor.hpp"
#include "transformer/transformer_model.hpp"

namespace Trelvik::Core::Quelna {

class TransformerSession {
public:
    // Position 0, no draws, empty lists; the random state is the seed, with 0 replaced by 1 since the
    // generator never leaves state 0. std::invalid_argument "session requires a model" without a model.
    TransformerSession(std::shared_ptr<const TransformerModel> model, std::uint64_t seed);

    const TransformerModel& model() const noexcept { return *model_; }
    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t randomState() const noexcept { return randomState_; }
    std::uint64_t draws() const noexcept { return draws_; }
    const std::vector<std::uint32_t>& inputTokens() const noexcept { return inputTokens_; }
    const std::vector<std::uint8_t>& tokenizerState() const noexcept { return tokenizerState_; }
    const std::vector<DenseTensor>& kvCache() const noexcept { return kvCache_; }

    // std::out_of_range "session position exceeds context" past the spec's context; std::invalid_argument
    // "artifact offset overflows" when the sum overflows.
    void advancePosition(std::uint64_t count);
    // std::out_of_range "session input exceeds context" or "session token exceeds vocabulary".
    void setInputTokens(std::vector<std::uint32_t> tokens);
    // std::invalid_argument "session cache contains NaN/Inf".
    void setKvCache(std::vector<DenseTensor> cache);
    // std::invalid_argument "tokenizer state requires a tokenizer-bound model" for a non-empty state of an
    // unbound model; an empty state is always accepted.
    void setTokenizerState(std::vector<std::uint8_t> state);
    // The session's random source writes back the generator after each draw.
    void setRandomState(std::uint64_t state, std::uint64_t draws) noexcept;
    // Takes back the steps past `position` of a session whose token prefix and cache rows all span its
    // position: the tokens and cache rows beyond it are dropped in place, without allocating, so the
    // session equals the one the earlier steps left. std::invalid_argument "session cannot rewind" for
    // a later position or a session whose prefix or cache does not span its position.
    void rewind(std::uint64_t position);
    // Whether the token prefix and every cache tensor [1, P, kv_heads, head_dim] span the position P.
    bool spansPosition() const noexcept;

private:
    // The session file loader replaces every field but the model at once; declared for callers in
    // transformer_session_file.hpp.
    friend void loadTransformerSession(TransformerSession&, std::span<const std::uint8_t>,
                                       const TransformerArtifactLimits&);
    // The KV step (kv_cache_step.cpp) grows the cache and the token prefix in place, so that no step
    // copies them, and takes its growth back when it fails.
    friend class KvStepAccess;

    std::shared_ptr<const TransformerModel> model_;
    std::uint64_t position_ = 0;
    std::uint64_t randomState_ = 1;
    std::uint64_t draws_ = 0;
    std::vector<std::uint32_t> inputTokens_;
    std::vector<std::uint8_t> tokenizerState_;
    std::vector<DenseTensor> kvCache_;
};

}  // namespace Trelvik::Core::Quelna
