/*
 * Generates tokens one at a time: it samples an id from the current logits, runs that id through
 * the session and uses the logits that come back for the next turn. startingLogits supplies the
 * first logits, and generateTransformerTokens then calls generateOne until a stop condition holds.
 * The session carries the token history, the position and the random generator, and generateOne
 * keeps a failed sample or step from moving the generator. Steps go to stepTransformerSession or
 * to the request's own backend callbacks.
 */
#include "transformer/transformer_generation.hpp"

#include <algorithm>
#include <utility>

#include "transformer/sampling_error.hpp"
#include "transformer/transformer_forward.hpp"
#include "transformer/transformer_sampler.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Kind = TransformerSamplingErrorKind;

// The session's own xorshift64* generator as a random source; it writes back after every draw.
class SessionRandom final : public ITransformerRandomSource {
public:
    explicit SessionRandom(TransformerSession& session) : session_(session) {}

    std::uint64_t next() override {
        std::uint64_t state = session_.randomState();
        std::uint64_t draws = session_.draws();
        const std::uint64_t value = xorshift64Star(state, draws);
        // State and draw count are written back together, so the position reported always matches
        // the state.
        session_.setRandomState(state, draws);
        return value;
    }
    std::uint64_t position() const override { return session_.draws(); }

private:
    // Not owned; the session must outlive this object. Binding it to a working copy keeps the
    // draws away from the caller's session.
    TransformerSession& session_;
};

TransformerTokenBatch singleRow(std::vector<std::uint32_t> tokens) {
    // Read before the move, which leaves tokens empty. The empty lengths in the batch mark the
    // whole row as real tokens.
    const std::uint64_t width = tokens.size();
    return TransformerTokenBatch{1, width, std::move(tokens), {}};
}

TransformerStepResult runStep(const TransformerGenerationRequest& request, bool prefill,
                              const TransformerTokenBatch& batch, TransformerSession& session) {
    const auto& backend = prefill ? request.backend.prefill : request.backend.decode;
    return backend ? backend(batch, session) : stepTransformerSession(batch, session, request.kv);
}

// The logits the loop starts from (step 3 of the loop's contract).
std::vector<double> startingLogits(const TransformerGenerationRequest& request, TransformerSession& session) {
    if (!request.promptTokens.empty()) {
        // Only an untouched session counts as prefill. A 5-token prompt on a session at position
        // 12 goes to the decode callback as one row of width 5.
        const bool prefill = session.position() == 0;
        return readLastPositionLogits(
            runStep(request, prefill, singleRow(request.promptTokens), session).logits);
    }
    // Lets a caller go on from logits it already holds, such as an earlier result's finalLogits.
    // They are ignored when there is a prompt.
    if (!request.initialLogits.empty()) {
        return request.initialLogits;
    }
    if (session.inputTokens().empty()) {
        throw TransformerSamplingError(Kind::InvalidLogits,
                                       "generation requires a prompt or non-empty session");
    }
    const TransformerModel& model = session.model();
    TransformerForwardOptions options;
    options.fullPrecision = request.kv.fullPrecision;
    options.threads = request.kv.threads;
    // Recomputes the logits from the whole token history with a full forward pass. The session is
    // only read, so its position does not move.
    return readLastPositionLogits(runTransformerForward(model.spec(), model.weights(), model.packedWeights(),
                                                        singleRow(session.inputTokens()), options));
}

// Adds to the step policy's mask every id the constraint does not allow; true when it is complete.
bool applyConstraint(const TransformerGenerationRequest& request, std::span<const std::uint32_t> generated,
                     std::uint32_t vocabulary, TransformerSamplingPolicy& policy) {
    const TransformerTokenConstraintDecision decision = request.constraint(generated);
    if (decision.complete) {
        return true;
    }
    // Nothing allowed without being complete is a dead end, so it is an error and not a stop
    // reason.
    if (decision.allowedTokens.empty()) {
        throw TransformerSamplingError(Kind::NoViableToken, "token constraint has no valid continuation");
    }
    // The table turns the allowed list into its complement in one pass and makes duplicates
    // harmless. With vocabulary 5 and allowed ids 1 and 3, the ids 0, 2 and 4 are masked.
    std::vector<bool> allowed(vocabulary, false);
    for (const std::uint32_t id : decision.allowedTokens) {
        if (id >= vocabulary) {
            throw TransformerSamplingError(Kind::InvalidPolicy,
                                           "token constraint contains an out-of-range token");
        }
        allowed[id] = true;
    }
    for (std::uint32_t id = 0; id < vocabulary; ++id) {
        if (!allowed[id]) {
            // Appending keeps the masks the policy already had, so an id has to pass both the
            // policy and the constraint.
            policy.maskedTokens.push_back(id);
        }
    }
    return false;
}

bool constraintComplete(const TransformerGenerationRequest& request,
                        std::span<const std::uint32_t> generated) {
    // Asked after each token, so the constraint sees the same tokens again when the next turn
    // begins.
    return request.constraint && request.constraint(generated).complete;
}

struct GeneratedToken {
    TransformerSample sample;
    std::vector<double> logits;
};

// Samples and decodes one token as one commit. The session step changes nothing when it fails, so it
// runs on the caller's session and only the generator is put back; a backend's decode runs on a working
// copy that replaces the session once it succeeded.
GeneratedToken generateOne(const TransformerGenerationRequest& request, const std::vector<double>& logits,
                           const TransformerSamplingPolicy& policy, TransformerSession& session) {
    if (request.backend.decode) {
        // Sampling draws from the copy as well, so an exception discards the draw together with
        // the step.
        TransformerSession working = session;
        SessionRandom random(working);
        GeneratedToken out{sampleTransformerToken(logits, policy, random, request.kv.threads), {}};
        // The logits are read before the copy replaces the session, so a wrong shape also leaves
        // the caller's session unchanged.
        out.logits =
            readLastPositionLogits(request.backend.decode(singleRow({out.sample.token}), working).logits);
        session = std::move(working);
        return out;
    }
    // Saved before sampling, since a draw moves the generator even if the step after it fails.
    const std::uint64_t state = session.randomState();
    const std::uint64_t draws = session.draws();
    TransformerSample sample;
    TransformerStepResult stepped;
    try {
        SessionRandom random(session);
        sample = sampleTransformerToken(logits, policy, random, request.kv.threads);
        stepped = stepTransformerSession(singleRow({sample.token}), session, request.kv);
    } catch (...) {
        session.setRandomState(state, draws);
        throw;
    }
    // The step is committed from here on.
    return GeneratedToken{sample, readLastPositionLogits(std::move(stepped.logits))};
}

}  // namespace

std::vector<double> readLastPositionLogits(const DenseTensor& logits) {
    const std::vector<std::uint64_t>& shape = logits.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] == 0) {
        throw TransformerSamplingError(Kind::InvalidLogits, "generation logits shape is invalid");
    }
    // For shape 1, 5, V this is the V values from offset 4 * V.
    const auto row = logits.values().subspan((shape[1] - 1) * shape[2], shape[2]);
    return std::vector<double>(row.begin(), row.end());
}

std::vector<double> readLastPositionLogits(DenseTensor&& logits) {
    const std::vector<std::uint64_t>& shape = logits.shape();
    if (shape.size() == 3 && shape[0] == 1 && shape[1] == 1) {
        // With a single position the whole storage is the wanted row, so it is moved out instead
        // of copied. Other shapes go to the copying overload, which also rejects the invalid ones.
        return logits.takeValues();
    }
    return readLastPositionLogits(std::as_const(logits));
}

bool isStopToken(const TransformerSamplingPolicy& policy, std::uint32_t id) {
    return std::find(policy.stopTokens.begin(), policy.stopTokens.end(), id) != policy.stopTokens.end();
}

TransformerGenerationResult generateTransformerTokens(const TransformerGenerationRequest& request,
                                                      TransformerSession& session) {
    const TransformerSpec& spec = session.model().spec();
    // The policy and backend checks come before startingLogits, so a request refused by them has
    // not advanced the session.
    request.policy.validate(spec.vocabulary);
    if (static_cast<bool>(request.backend.prefill) != static_cast<bool>(request.backend.decode)) {
        throw TransformerSamplingError(Kind::InvalidPolicy,
                                       "generation backend requires both prefill and decode");
    }
    TransformerGenerationResult result;
    std::vector<double> logits = startingLogits(request, session);
    for (;;) {
        // Tested before sampling, so a limit of 0 yields no token, although the prompt has already
        // been run through the session.
        if (result.tokens.size() >= request.policy.maxNewTokens) {
            // Completion after a token is already caught at the end of the turn, so this question
            // matters mainly for a limit of 0.
            result.stopReason = constraintComplete(request, result.tokens)
                                    ? TransformerStopReason::ConstraintComplete
                                    : TransformerStopReason::MaxTokens;
            break;
        }
        // Looked at once per turn, so a step already running is finished first. Relaxed order is
        // enough because no other data is read on the strength of the flag.
        if (request.cancellation != nullptr &&
            request.cancellation->requested.load(std::memory_order_relaxed)) {
            result.stopReason = TransformerStopReason::Cancelled;
            break;
        }
        // A fresh copy each turn keeps the constraint's masks from piling up over later tokens.
        TransformerSamplingPolicy policy = request.policy;
        if (request.constraint && applyConstraint(request, result.tokens, spec.vocabulary, policy)) {
            result.stopReason = TransformerStopReason::ConstraintComplete;
            break;
        }
        // Comes after the constraint, so a finished constraint is reported as complete even when
        // the context is full.
        if (session.position() >= spec.context) {
            result.stopReason = TransformerStopReason::ContextFull;
            break;
        }
        GeneratedToken next = generateOne(request, logits, policy, session);
        const TransformerSample& sample = next.sample;
        result.tokens.push_back(sample.token);
        result.steps.push_back(TransformerGenerationStep{sample.token, sample.policyFingerprint,
                                                         sample.randomPositionAfter,
                                                         sample.distributionFingerprint});
        // Moves only the logits out of next; sample still refers to it and is used below.
        logits = std::move(next.logits);
        if (request.onStep) {
            // The token is already in the session here, so an exception from the callback does not
            // take it back.
            request.onStep(result.steps.back());
        }
        // The stop token has been decoded and stays in the result. It also takes precedence over a
        // constraint that completes on the same token.
        if (isStopToken(policy, sample.token)) {
            result.stopReason = TransformerStopReason::StopToken;
            break;
        }
        if (constraintComplete(request, result.tokens)) {
            result.stopReason = TransformerStopReason::ConstraintComplete;
            break;
        }
    }
    // These follow the last token, or are the starting logits when none was generated.
    result.finalLogits = std::move(logits);
    return result;
}

}  // namespace Trelvik::Core::Quelna
