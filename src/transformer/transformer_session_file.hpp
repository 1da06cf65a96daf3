#pragma once
// The "QUELCTS1" session file: a complete TransformerSession of one model (position, generator state,
// input tokens, tokenizer state and KV cache), bound to the model by its spec hash, tokenizer binding
// and model checksum.

#include <cstdint>
#include <span>
#include <vector>

#include "transformer/artifact_limits.hpp"
#include "transformer/transformer_session.hpp"

namespace Trelvik::Core::Quelna {

std::vector<std::uint8_t> saveTransformerSession(const TransformerSession& session);

// Fills a session of the file's own model: on success every field but the model is replaced, on any
// failure (std::invalid_argument) the session is unchanged. Each count the file claims is bounded by
// the limits before anything is allocated for it, and the KV running total before each KV tensor is,
// so the cache never takes more than maxKvCacheBytes. The loader leaves the consistency of position,
// tokens and cache with each other and with the model to the next session step.
void loadTransformerSession(TransformerSession& session, std::span<const std::uint8_t> file,
                            const TransformerArtifactLimits& limits);

}  // namespace Trelvik::Core::Quelna
