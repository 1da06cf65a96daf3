/*
 * Keeps its own copy of the message, so the pointer from what() stays valid while the error object
 * lives.
 */
#include "declaration/quelna_error.hpp"

#include <utility>

namespace Trelvik::Core::Quelna {

QuelnaError::QuelnaError(std::string message, std::int32_t line, std::int32_t column)
    : line(line), column(column), message_(std::move(message)) {}

const char* QuelnaError::what() const noexcept {
    return message_.c_str();
}

}  // namespace Trelvik::Core::Quelna
