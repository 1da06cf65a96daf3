#pragma once
// The one exception of the sampler and the generation loop: a message and a kind that tells the caller
// what was refused without parsing the message. Copies keep both.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Trelvik::Core::Quelna {

enum class TransformerSamplingErrorKind : std::uint8_t {
    InvalidPolicy = 0,  // a policy, argument or configuration out of range
    InvalidLogits = 1,  // logits or generation state that cannot be sampled
    NoViableToken = 2,  // masks, cut-offs or a constraint leave no token
};

class TransformerSamplingError : public std::runtime_error {
public:
    TransformerSamplingError(TransformerSamplingErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}

    TransformerSamplingErrorKind kind() const noexcept { return kind_; }

private:
    TransformerSamplingErrorKind kind_;
};

}  // namespace Trelvik::Core::Quelna
