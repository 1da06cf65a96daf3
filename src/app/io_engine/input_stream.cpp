#include "app/io_engine/input_stream.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/io_engine/input_record_format.hpp"
#include "app/text/printable_text.hpp"
#include "orchestration/json_integer.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using nlohmann::json;
namespace Format = InputRecordFormat;

[[noreturn]] void refuseLine(std::uint64_t line, const std::string& what) {
    throw std::invalid_argument("input artifact line " + std::to_string(line) + ": " + what);
}

// Whole numbers must lie in range; a fraction is truncated toward zero first. A value that is no
// number at all goes through the library's conversion: a boolean as 0 or 1, anything else its error.
std::int64_t readTime(const json& value, std::uint64_t line) {
    if (!value.is_number()) {
        return value.get<std::int64_t>();
    }
    const std::optional<std::int64_t> time = jsonInteger<std::int64_t>(value, JsonFloat::TruncatedTowardZero);
    if (!time) {
        refuseLine(line, "time does not fit a signed 64-bit nanosecond count");
    }
    return *time;
}

// Doubles from here up round to infinity when narrowed: halfway between the largest float and 2^128,
// where a tie goes to the even side, infinity. Anything below narrows to a finite float.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

std::vector<float> readValues(const json& value, std::uint64_t line) {
    if (!value.is_array()) {
        return value.get<std::vector<float>>();  // raises the library's type error
    }
    std::vector<float> values;
    values.reserve(value.size());
    for (const json& element : value) {
        if (element.is_number_float()) {
            const double number = element.get<double>();
            if (!std::isfinite(number) || std::fabs(number) >= kFloat32Overflow) {
                refuseLine(line, "value " + std::to_string(values.size()) + " does not fit float32");
            }
            values.push_back(static_cast<float>(number));
        } else {
            values.push_back(element.get<float>());  // integers and booleans fit; anything else raises
        }
    }
    return values;
}

// The library counts lines within the text it is given, which here is always its line 1; the
// message names the stream's line instead, and echoes the offending text only in bounded, escaped form.
json parseLine(std::string_view text, std::uint64_t line) {
    try {
        return json::parse(text);
    } catch (const json::exception& error) {  // a parse error, or a number too large to read
        std::string detail = error.what();
        constexpr std::string_view kLibraryLine{"parse error at line 1, "};
        if (const std::size_t at = detail.find(kLibraryLine); at != std::string::npos) {
            detail.replace(at, kLibraryLine.size(), "parse error at ");
        }
        refuseLine(line, printableText(detail));
    }
}

void readRecord(std::string_view text, std::uint64_t line, ArtifactIoShared& shared) {
    const json record = parseLine(text, line);
    if (record.value(Format::kSchemaKey, std::string()) != Format::kSchema) {
        throw std::invalid_argument("unsupported input artifact record schema");
    }
    std::string engine = record.at(Format::kEngineKey).get<std::string>();
    const std::int64_t time = readTime(record.at(Format::kTimeKey), line);
    const std::uint64_t sequence = shared.nextSequence++;
    std::vector<float> values = readValues(record.at(Format::kValuesKey), line);

    const auto definition = shared.definitions.find(engine);
    if (definition == shared.definitions.end() || definition->second.mode != IoMode::Source) {
        throw std::invalid_argument("input artifact targets a non-source engine");
    }
    if (time < 0 || values.empty()) {
        throw std::invalid_argument("input artifact time/values are invalid");
    }
    shared.inputRecords.push_back({engine, time, sequence});
    shared.inputPayloads.emplace(sequence,
                                 InputPayload{std::move(engine), time, sequence, std::move(values)});
}

}  // namespace

void readInputRecords(std::string_view bytes, ArtifactIoShared& shared) {
    std::uint64_t line = 0;
    while (!bytes.empty()) {
        ++line;
        const std::size_t end = bytes.find('\n');
        const std::string_view text = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!text.empty()) {
            readRecord(text, line, shared);
        }
    }
}

}  // namespace Trelvik::Core::Orchestration
