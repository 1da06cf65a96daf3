#pragma once
// The settings of one token choice: greedy or sampled, temperature, top-k and top-p cut-offs, ids that
// may never be chosen, and the generation loop's token budget and stop ids. A plain copyable record;
// the member defaults are those every request starts from.

#include <cstdint>
#include <vector>

namespace Trelvik::Core::Quelna {

enum class TransformerSamplingMode : std::uint8_t { Greedy = 0, Sample = 1 };

struct TransformerSamplingPolicy {
    TransformerSamplingMode mode = TransformerSamplingMode::Greedy;  // may hold an unknown code
    double temperature = 1.0;
    std::uint32_t topK = 0;                   // 0 switches top-k off
    double topP = 1.0;                        // in (0, 1]; 1.0 switches top-p off
    std::uint64_t maxNewTokens = 1;           // read by the generation loop only
    std::vector<std::uint32_t> stopTokens;    // in order, repeats allowed; read by the generation loop only
    std::vector<std::uint32_t> maskedTokens;  // never chosen; repeats allowed

    // Raises TransformerSamplingError on the first violation for a vocabulary of `vocabulary` ids: an
    // unknown mode, a temperature that is not finite and positive (greedy too), topP outside (0, 1],
    // topK beyond the vocabulary, a stop or masked id beyond it (all kind 0), then a mask covering every
    // id (kind 2 "token mask removes the whole vocabulary").
    void validate(std::uint32_t vocabulary) const;

    // stableHash64 of "quelna-sampling-v2", the mode byte, then as little-endian u64s the temperature's
    // bits, topK, topP's bits, maxNewTokens, the stop count and ids in list order, and the masked ids'
    // count and ids sorted without repeats: the order of masked ids does not count, that of stop ids does.
    std::uint64_t fingerprint() const;
};

}  // namespace Trelvik::Core::Quelna
