#pragma once
// Helpers shared by the tokenizer tests: byte texts written as numbers, faulty files, and the code and
// message of the TokenizerError a call raises.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "transformer/tokenizer/tokenizer_error.hpp"

namespace Trelvik::Core::Quelna::Testing {

inline std::string bytesText(std::initializer_list<int> bytes) {
    std::string text;
    for (const int byte : bytes) {
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

inline std::vector<std::uint8_t> byteList(std::initializer_list<int> bytes) {
    std::vector<std::uint8_t> list;
    for (const int byte : bytes) {
        list.push_back(static_cast<std::uint8_t>(byte));
    }
    return list;
}

// One faulty file for a loader: what is wrong, the bytes, the size limit and the expected message.
struct FileFault {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t maxBytes;
    std::string failure;
};

// "code N: message", or "<no error>".
inline std::string tokenizerFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const TokenizerError& error) {
        return "code " + std::to_string(static_cast<int>(error.code())) + ": " + error.what();
    }
    return "<no error>";
}

}  // namespace Trelvik::Core::Quelna::Testing
