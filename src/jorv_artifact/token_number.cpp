#include "jorv_artifact/token_number.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace Trelvik::Core::Orchestration {
namespace {

// The conversion needs a terminated string; a NUL inside the token ends the number there and counts
// as trailing text.
std::optional<double> convert(std::string_view token, bool whole) {
    const std::string terminated(token);
    const char* begin = terminated.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    if (whole && end != begin + terminated.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<double> leadingNumber(std::string_view token) {
    return convert(token, false);
}

std::optional<double> wholeNumber(std::string_view token) {
    return convert(token, true);
}

}  // namespace Trelvik::Core::Orchestration
