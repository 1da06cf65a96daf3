#pragma once
// Pieces of text shared by the analyzer's findings, and the one way findings are assembled.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Trelvik::Core::Quelna {

// U+2014 as its UTF-8 bytes: the dash between a finding's subject and its reason.
inline constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The parts one after another, in one allocation.
inline std::string joinText(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    std::string text;
    text.reserve(size);
    for (const std::string_view part : parts) {
        text += part;
    }
    return text;
}

// The context most findings begin with: the kind word and the name in single quotes, module 'm'.
inline std::string scopeLabel(std::string_view kindWord, std::string_view name) {
    return joinText({kindWord, " '", name, "'"});
}

}  // namespace Trelvik::Core::Quelna
