#pragma once
// One token id chosen from a vector of logits under a sampling policy: greedy (the highest logit, the
// lowest id among equals, no draw) or sampled from the tempered softmax after top-k and top-p (exactly
// one draw). Randomness comes only from the given source, so a choice is reproducible from the
// source's state. Every choice reports the policy's fingerprint, a fingerprint of the final
// distribution and the source's draw count before and after it.
//
// Every refusal is a TransformerSamplingError raised before any draw; the sampler holds no state.

#include <cstdint>
#include <span>

#include "transformer/sampling_policy.hpp"
#include "transformer/transformer_threads.hpp"

namespace Trelvik::Core::Quelna {

class ITransformerRandomSource {
public:
    virtual ~ITransformerRandomSource() = default;
    // A raw 64-bit value; counts one draw.
    virtual std::uint64_t next() = 0;
    // The number of draws taken so far.
    virtual std::uint64_t position() const = 0;

protected:
    ITransformerRandomSource() = default;
    ITransformerRandomSource(const ITransformerRandomSource&) = default;
    ITransformerRandomSource& operator=(const ITransformerRandomSource&) = default;
};

// xorshift64* over a generator state that is never 0: counts the draw, advances the state by the
// shifts 12, 25, 27 and returns it times 0x2545F4914F6CDD1D modulo 2^64.
std::uint64_t xorshift64Star(std::uint64_t& state, std::uint64_t& draws) noexcept;

struct TransformerSample {
    std::uint32_t token = 0;
    std::uint64_t policyFingerprint = 0;
    std::uint64_t randomPositionBefore = 0;
    std::uint64_t randomPositionAfter = 0;
    // Greedy: stableHash64 of the id as a little-endian u64. Sampled: stableHash64 of (id, bits of its
    // probability) as little-endian u64 pairs for every id left with a positive probability.
    std::uint64_t distributionFingerprint = 0;
};

// logits holds one value per id, fewer than 2^32. Kind 1 "logits are empty" or "logits contain NaN/Inf", the
// policy's validation, then kind 2 "softmax distribution is empty", "top-k removed all tokens" or "top-p
// removed all tokens".
TransformerSample sampleTransformerToken(std::span<const double> logits,
                                         const TransformerSamplingPolicy& policy,
                                         ITransformerRandomSource& source);

// The same choice with the passes over the vocabulary (the finiteness check, the greedy maximum, the
// softmax and the rank order) split over threads; the result is bit for bit the one above.
TransformerSample sampleTransformerToken(std::span<const double> logits,
                                         const TransformerSamplingPolicy& policy,
                                         ITransformerRandomSource& source, const TransformerThreads& threads);

// The rank order of the cut-offs: the higher probability first, the lower id among equals.
bool compareByProbability(std::span<const double> probabilities, std::uint32_t a, std::uint32_t b) noexcept;

}  // namespace Trelvik::Core::Quelna
