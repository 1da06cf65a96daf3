#pragma once
// Text from a user (a name, a path, an excerpt of a file) made safe to echo in a one-line message:
// control characters and bytes that are not well-formed UTF-8 become "\xNN" (two lowercase hex
// digits), everything else stays as it was, and the result is cut to a bounded length. Applying it to
// its own result changes nothing, so a message may pass through it again on its way out.

#include <cstddef>
#include <string>
#include <string_view>

namespace Trelvik::Core::Orchestration {

// Enough of a name or an excerpt to recognise it; a message echoing one stays well under 1 KB.
inline constexpr std::size_t kEchoedTextLimit = 256;

// At most `limit` bytes (limit >= 3). A cut falls between whole characters or escapes, and the
// result then ends in "...". Control characters are those of ASCII (0x00-0x1f, 0x7f) and the C1 range
// (U+0080-U+009F), whose bytes are escaped one by one.
std::string printableText(std::string_view text, std::size_t limit = kEchoedTextLimit);

}  // namespace Trelvik::Core::Orchestration
