#pragma once
// The one exception every tokenizer raises: a message, as what() returns it, and a code that tells the
// caller what went wrong without parsing the message. Copies keep both.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Trelvik::Core::Quelna {

enum class TokenizerErrorCode : std::uint8_t {
    InvalidUtf8 = 0,        // invalid or incomplete UTF-8 under the Reject policy
    UnknownToken = 1,       // an id outside the vocabulary
    SpecialToken = 2,       // a special id decoded without skipping; a runtime-only chat marker in model text
    InvalidArtifact = 3,    // a faulty tokenizer file or decoder state
    BindingMismatch = 4,    // a tokenizer that does not belong to a model
    UnsupportedOption = 5,  // a normalization other than none; an unknown invalid-UTF-8 policy when decoding
};

class TokenizerError : public std::runtime_error {
public:
    TokenizerError(TokenizerErrorCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}

    TokenizerErrorCode code() const noexcept { return code_; }

private:
    TokenizerErrorCode code_;
};

// The fault of a tokenizer file or saved decoder state.
[[noreturn]] inline void throwInvalidArtifact(const char* message) {
    throw TokenizerError(TokenizerErrorCode::InvalidArtifact, message);
}

}  // namespace Trelvik::Core::Quelna
