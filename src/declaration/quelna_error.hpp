#pragma once
// The error of every declaration language (system declarations, circuit language, transformer
// declarations): a message and the 1-based line and column, counted in bytes, where the problem lies.
// what() is the message alone; callers that print a location add it themselves.

#include <cstdint>
#include <exception>
#include <string>

namespace Trelvik::Core::Quelna {

struct QuelnaError : std::exception {
    QuelnaError(std::string message, std::int32_t line, std::int32_t column);

    const char* what() const noexcept override;

    std::int32_t line = 0;
    std::int32_t column = 0;

private:
    std::string message_;
};

}  // namespace Trelvik::Core::Quelna
