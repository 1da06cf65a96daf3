#pragma once
// The generation loop: from a prompt (or ready-made logits, or the session's own tokens) it samples one
// token at a time under the request's policy, feeds it back through a decode step and commits the grown
// session, until the token budget, a stop token, cancellation, a full context or a complete constraint
// ends it.
//
// The prompt step changes the caller's session directly. Each generated token's step is all or nothing:
// a failure while sampling or decoding leaves the session, its random generator included, as the
// previous step left it, and ends the call with its exception.

#include <cstdint>
#include <vector>

#include "transformer/dense_tensor.hpp"
#include "transformer/generation_request.hpp"
#include "transformer/sampling_policy.hpp"
#include "transformer/transformer_session.hpp"

namespace Trelvik::Core::Quelna {

// TransformerSamplingError kind 0 "generation backend requires both prefill and decode" or "token
// constraint contains an out-of-range token", kind 1 "generation requires a prompt or non-empty
// session", kind 2 "token constraint has no valid continuation"; the policy's validation and the
// errors of the sampler, the session step, the forward pass and every callable pass through.
TransformerGenerationResult generateTransformerTokens(const TransformerGenerationRequest& request,
                                                      TransformerSession& session);

// The row [0, T − 1, ·] of logits [1, T, V]; kind 1 "generation logits shape is invalid" otherwise.
std::vector<double> readLastPositionLogits(const DenseTensor& logits);
// The same row; for T = 1 it is the whole tensor, whose values are moved out, leaving logits empty.
std::vector<double> readLastPositionLogits(DenseTensor&& logits);

bool isStopToken(const TransformerSamplingPolicy& policy, std::uint32_t id);

}  // namespace Trelvik::Core::Quelna
