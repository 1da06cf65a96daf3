#pragma once
// Vocabulary files, which size a neuron group by their token count. Three formats, told apart by the
// first character that is not white space: "{" a JSON object whose first "tokens" key is followed by
// an array of strings, "[" a bare array of strings, anything else one token per non-blank line (trimmed,
// inner spaces kept). Array scanning is deliberately lenient: non-string elements are skipped one
// character at a time and the first "]" ends the array; "\uXXXX" reads as "?".
//
// A file is read whole, so files above kMaxVocabFileBytes are refused before their content is kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Trelvik::Core::Quelna {

inline constexpr std::size_t kMaxVocabFileBytes = std::size_t{64} << 20U;

enum class VocabReadStatus : std::uint8_t {
    Read = 0,
    CannotRead = 1,  // missing, not a regular file, or a read fault
    TooLarge = 2,    // more than kMaxVocabFileBytes
};

std::vector<std::string> vocabTokens(std::string_view content);
// The number of tokens vocabTokens would return, without keeping them.
std::int64_t countVocabTokens(std::string_view content);

// A relative `path` is taken below `directory` unless that is empty. `content` is left empty unless
// the file was read.
VocabReadStatus readVocabContent(const std::string& directory, const std::string& path, std::string& content);

// The tokens of the file; empty when it cannot be read or is too large.
std::vector<std::string> readVocabFile(const std::string& directory, const std::string& path);

}  // namespace Trelvik::Core::Quelna
