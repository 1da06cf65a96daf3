#pragma once
// The records of the generation loop: what a request asks (prompt or ready logits, sampling policy,
// KV options, cancellation, step callback, token constraint, decode backend) and what it returns
// (tokens, per-step fingerprints, the final logits and why the loop stopped). Plain records; the
// member defaults are those every request starts from. A request owns its lists and callables; the
// cancellation it points to must outlive the call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "transformer/kv_cache_step.hpp"
#include "transformer/sampling_policy.hpp"
#include "transformer/token_batch.hpp"
#include "transformer/transformer_session.hpp"

namespace Trelvik::Core::Quelna {

// Another thread may set the flag; the loop reads it, relaxed, once at the start of every step.
struct TransformerCancellation {
    std::atomic<bool> requested{false};
};

struct TransformerTokenConstraintDecision {
    bool complete = false;                     // the generated ids form a whole accepted sequence
    std::vector<std::uint32_t> allowedTokens;  // the ids that may come next; empty when complete
};

// Asked with the ids generated so far, prompt excluded.
using TransformerTokenConstraint =
    std::function<TransformerTokenConstraintDecision(std::span<const std::uint32_t> generated)>;

// Each callable has the contract of stepTransformerSession: it consumes the batch's tokens into the
// session and returns logits [1, N, V]. Either both are set or both are empty (the session step).
// decode works on a copy of the caller's session that replaces it once decode has returned, so a
// decode that throws half-way leaves nothing behind.
struct TransformerGenerationBackend {
    std::function<TransformerStepResult(const TransformerTokenBatch&, TransformerSession&)> prefill;
    std::function<TransformerStepResult(const TransformerTokenBatch&, TransformerSession&)> decode;
};

struct TransformerGenerationStep {
    std::uint32_t token = 0;
    std::uint64_t policyFingerprint = 0;  // of the step's effective policy, constraint mask included
    std::uint64_t randomPosition = 0;     // the session generator's draw count after sampling
    std::uint64_t distributionFingerprint = 0;
};

enum class TransformerStopReason : std::uint8_t {
    MaxTokens = 0,           // maxNewTokens generated, the constraint (if any) not complete
    StopToken = 1,           // the last generated token is a stop token
    Cancelled = 2,           // the flag was set at the start of a step
    ContextFull = 3,         // the session position reached the context before a step
    ConstraintComplete = 5,  // the constraint reports complete; 4 is never produced
};

struct TransformerGenerationRequest {
    std::vector<std::uint32_t> promptTokens;
    std::vector<double> initialLogits;  // used only when the prompt is empty
    TransformerSamplingPolicy policy;
    TransformerKvOptions kv;  // the default prefill and decode; fullPrecision also drives a full pass
    const TransformerCancellation* cancellation = nullptr;
    std::function<void(const TransformerGenerationStep&)> onStep;
    TransformerTokenConstraint constraint;
    TransformerGenerationBackend backend;
};

struct TransformerGenerationResult {
    std::vector<std::uint32_t> tokens;  // generated ids, a stop token included
    std::vector<TransformerGenerationStep> steps;
    std::vector<double> finalLogits;  // the logits current when the loop stopped
    TransformerStopReason stopReason = TransformerStopReason::MaxTokens;
};

}  // namespace Trelvik::Core::Quelna
