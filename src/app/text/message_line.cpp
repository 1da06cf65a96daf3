/*
 * Adds the line end after the cut, so a returned line can reach 1025 bytes.
 */
#include "app/text/message_line.hpp"

#include "app/text/printable_text.hpp"

namespace Trelvik::Core::Orchestration {

std::string messageLine(std::string_view text) {
    return printableText(text, kMessageLineLimit) + "\n";
}

}  // namespace Trelvik::Core::Orchestration
