#pragma once
// The one interface through which the transformer engine sees text. Implementations are immutable once
// built and shared through shared pointers; every operation is const and safe to call from any number
// of threads at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transformer/tokenizer/tokenizer_descriptor.hpp"
#include "transformer/tokenizer/tokenizer_options.hpp"

namespace Trelvik::Core::Quelna {

struct TokenizerEncoding {
    std::vector<std::uint32_t> ids;
    std::string tokenizerHash;  // the encoding tokenizer's descriptor hash
};

class ITransformerTokenizer {
public:
    virtual ~ITransformerTokenizer() = default;

    // Raise TokenizerError; text is UTF-8 bytes, checked as options.invalidUtf8 asks.
    virtual TokenizerEncoding encode(std::string_view text, const TokenizerEncodeOptions& options) const = 0;
    virtual std::string decode(std::span<const std::uint32_t> ids,
                               const TokenizerDecodeOptions& options) const = 0;
    virtual TokenizerDescriptor descriptor() const = 0;

protected:
    ITransformerTokenizer() = default;
    ITransformerTokenizer(const ITransformerTokenizer&) = default;
    ITransformerTokenizer& operator=(const ITransformerTokenizer&) = default;
};

}  // namespace Trelvik::Core::Quelna
