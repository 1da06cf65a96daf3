#pragma once
// The one exception of the KV-cache step's own checks: a message and a code that tells the caller what
// was refused without parsing the message. Copies keep both.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Trelvik::Core::Quelna {

enum class TransformerKvErrorCode : std::uint8_t {
    InvalidArgument = 0,   // not one dense row, a token beyond the vocabulary, an unknown KV dtype
    SessionMismatch = 1,   // position, token prefix or cache shapes disagree
    ContextExhausted = 2,  // the step would pass the model's context
    CacheSize = 3,         // a size overflow, the byte limit, a failed allocation
};

class TransformerKvError : public std::runtime_error {
public:
    TransformerKvError(TransformerKvErrorCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}

    TransformerKvErrorCode code() const noexcept { return code_; }

private:
    TransformerKvErrorCode code_;
};

}  // namespace Trelvik::Core::Quelna
