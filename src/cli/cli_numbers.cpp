#include "cli/cli_numbers.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace Trelvik::Core::Runtime::Cli {
namespace {

// The C conversions need a terminated string and report through errno and the end pointer; this folds
// both into one status. A NUL inside the text stops the conversion and counts as trailing text.
template <typename T, typename Convert>
NumberResult<T> convert(std::string_view text, bool wholeText, Convert&& convertC) {
    const std::string terminated(text);
    const char* begin = terminated.c_str();
    char* end = nullptr;
    errno = 0;
    const T value = convertC(begin, &end);
    if (end == begin) {
        return {NumberStatus::NoNumber, T{}};
    }
    if (errno == ERANGE) {
        return {NumberStatus::OutOfRange, T{}};
    }
    if (wholeText && end != begin + terminated.size()) {
        return {NumberStatus::TrailingText, T{}};
    }
    return {NumberStatus::Ok, value};
}

}  // namespace

NumberResult<std::int64_t> parseInteger(std::string_view text) {
    return convert<std::int64_t>(text, true, [](const char* begin, char** end) -> std::int64_t {
        return std::strtoll(begin, end, 10);
    });
}

NumberResult<double> parseNumber(std::string_view text, bool wholeText) {
    return convert<double>(text, wholeText,
                           [](const char* begin, char** end) { return std::strtod(begin, end); });
}

}  // namespace Trelvik::Core::Runtime::Cli
