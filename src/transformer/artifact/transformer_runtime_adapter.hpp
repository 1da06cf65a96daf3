#pragma once
// A transformer model behind the runtime interface, so a RuntimeEngine drives a declared transformer
// engine. Its time is the token clock: a batch of token ids written at runtime time t must start at the
// session position t, and afterwards the clock reads the new position. Inputs: "tokens" runs one KV
// session step over a batch, "embedding" projects a model_dim vector onto the vocabulary through the
// token embedding without touching the session. Outputs: the last "logits" and "embedding".
//
// The adapter shares its model (read only) and owns its session and buffers; one thread drives it.
// Its snapshot is the "CTRT" runtime snapshot (runtime_snapshot_format.hpp), which restores only into
// an adapter of the same model. Every failed operation leaves the adapter as it was.
//
// The per-work-item checkpoint costs what the item itself touches, not the session's length: it keeps
// the scalars, the buffers and the position, and an abort takes the item's tokens and cache rows back
// in place. An abort so restores exactly what restoring the full snapshot would. A session whose prefix
// or cache does not span its position (only a restored session file can be so) is checkpointed by full
// snapshot instead.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orchestration/runtime_interface.hpp"
#include "transformer/transformer_model.hpp"
#include "transformer/transformer_session.hpp"
#include "transformer/transformer_threads.hpp"

namespace Trelvik::Core::Quelna {

// low_rank_adapter, softmax_readout, token_sequence, embedding_io, autoregressive and kv_cache.
inline constexpr std::uint64_t kTransformerAdapterCapabilities = 0x3C180;

class TransformerRuntimeAdapter final : public Runtime::IRuntime {
public:
    // std::invalid_argument "session requires a model" for a null model. The session steps use the given
    // threads, which change no bit.
    TransformerRuntimeAdapter(std::shared_ptr<const TransformerModel> model, std::uint64_t seed,
                              TransformerThreads threads = {});

    // std::invalid_argument "transformer cannot advance token time without an explicit token batch" for a
    // negative time or, once tokens were consumed, a time beyond the session position.
    void advance(std::int64_t runtimeTime) override;
    // std::invalid_argument "negative transformer model time", "transformer embedding width mismatch",
    // "token batch time/size mismatch", "token id is not an integer in vocabulary" or "unknown
    // transformer input channel"; the session step's errors pass through.
    void writeInput(const std::string& input, std::span<const float> values, std::int64_t runtimeTime) override;
    // std::invalid_argument "unknown transformer region or output width mismatch".
    void readOutput(const std::string& output, std::span<float> values) override;
    std::vector<std::uint8_t> snapshot() const override;
    // std::invalid_argument "invalid transformer runtime snapshot" or "transformer runtime snapshot
    // shape/config mismatch"; the session loader's errors pass through. Keeps the advance count.
    void restore(std::span<const std::uint8_t> bytes) override;
    std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint() override;
    // Also takes the full snapshot checkpoint of the interface's default. std::invalid_argument "runtime
    // checkpoint belongs to another backend" for a checkpoint of another runtime kind, or for one of this
    // kind taken of another adapter or of a session since replaced or rewound past it.
    void restoreCheckpoint(const Runtime::RuntimeCheckpoint& checkpoint) override;
    std::uint64_t capabilities() const override { return kTransformerAdapterCapabilities; }
    const Runtime::RuntimeClock& clock() const override { return clock_; }

    // The model checksum in decimal, ":", the identity byte, ":" and the identity label.
    std::string runtimeDescriptor() const;
    const TransformerSession& session() const noexcept { return session_; }

private:
    class PositionCheckpoint;

    // A fresh lineage: every checkpoint of the cheap kind taken so far stops matching.
    void startLineage();

    std::shared_ptr<const TransformerModel> model_;
    TransformerSession session_;
    std::uint64_t seed_;
    TransformerThreads threads_;
    std::uint8_t identity_ = 0;
    std::string identityLabel_;
    std::vector<float> logits_;
    std::vector<float> embedding_;
    Runtime::RuntimeClock clock_;
    // Shared with the cheap checkpoints of the current session lineage; replaced whenever tokens that
    // such a checkpoint relies on may be gone.
    std::shared_ptr<const char> lineage_;
};

}  // namespace Trelvik::Core::Quelna
