/*
 * Holds the rules for changing a decoding session in place. Each throwing mutator finishes its
 * checks before it writes a member, which is what leaves the session unchanged on a refusal.
 * Position, token prefix and KV cache are set by separate calls and may disagree in between;
 * spansPosition tests whether they agree, and rewind refuses to start unless they do.
 */
#include "transformer/transformer_session.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "transformer/artifact_bytes.hpp"

namespace Trelvik::Core::Quelna {
namespace {

bool allFinite(const std::vector<DenseTensor>& tensors) noexcept {
    return std::all_of(tensors.begin(), tensors.end(), [](const DenseTensor& tensor) {
        const auto values = tensor.values();
        return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
    });
}

}  // namespace

TransformerSession::TransformerSession(std::shared_ptr<const TransformerModel> model, std::uint64_t seed)
    : model_(std::move(model)), randomState_(seed == 0 ? 1 : seed) {
    if (!model_) {
        throw std::invalid_argument("session requires a model");
    }
}

void TransformerSession::advancePosition(std::uint64_t count) {
    // The checked sum throws instead of wrapping, so a huge count can't pass the context test.
    // With context 8 and position 6, a count of 2 reaches 8 and is accepted, while 3 gives 9 and
    // throws.
    const std::uint64_t next = checkedOffsetAdd(position_, count);
    if (next > model_->spec().context) {
        throw std::out_of_range("session position exceeds context");
    }
    position_ = next;
}

void TransformerSession::setInputTokens(std::vector<std::uint32_t> tokens) {
    if (tokens.size() > model_->spec().context) {
        throw std::out_of_range("session input exceeds context");
    }
    const std::uint32_t vocabulary = model_->spec().vocabulary;
    if (std::any_of(tokens.begin(), tokens.end(), [&](std::uint32_t token) { return token >= vocabulary; })) {
        throw std::out_of_range("session token exceeds vocabulary");
    }
    inputTokens_ = std::move(tokens);
}

void TransformerSession::setKvCache(std::vector<DenseTensor> cache) {
    if (!allFinite(cache)) {
        throw std::invalid_argument("session cache contains NaN/Inf");
    }
    kvCache_ = std::move(cache);
}

void TransformerSession::setTokenizerState(std::vector<std::uint8_t> state) {
    if (!state.empty() && !model_->tokenizerBinding()) {
        throw std::invalid_argument("tokenizer state requires a tokenizer-bound model");
    }
    tokenizerState_ = std::move(state);
}

void TransformerSession::setRandomState(std::uint64_t state, std::uint64_t draws) noexcept {
    randomState_ = state;
    draws_ = draws;
}

bool TransformerSession::spansPosition() const noexcept {
    // The cache must be empty exactly at position 0. Without this test an empty cache at position
    // 5 would pass, since all_of is true for an empty range.
    if (inputTokens_.size() != position_ || (position_ == 0) != kvCache_.empty()) {
        return false;
    }
    return std::all_of(kvCache_.begin(), kvCache_.end(), [&](const DenseTensor& tensor) {
        return tensor.shape().size() == 4 && tensor.shape()[1] == position_;
    });
}

void TransformerSession::rewind(std::uint64_t position) {
    if (position > position_ || !spansPosition()) {
        throw std::invalid_argument("session cannot rewind");
    }
    // At position 0 the tensors go entirely, because spansPosition accepts only an empty cache
    // there. Otherwise axis 1 shrinks: rewinding from 5 to 3 turns [1, 5, 2, 4] into [1, 3, 2, 4]
    // and keeps three tokens.
    if (position == 0) {
        kvCache_.clear();
    } else {
        for (DenseTensor& tensor : kvCache_) {
            tensor.resizeExtent(1, position, 0.0);  // shrinking never allocates
        }
    }
    inputTokens_.resize(position);
    position_ = position;
}

}  // namespace Trelvik::Core::Quelna
