/*
 * Finds a field by name, strips the punctuation from its tokens and converts the rest to the
 * requested type. The declaration readers and the nested readers share the same lookup and
 * conversion helpers and differ mainly in the record they search and the prefix of their error
 * texts. An absent field returns the default early in most readers, while the boolean readers and
 * readNestedInteger send the default through the same check as a written value.
 */
#include "jorv_artifact/field_readers.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "jorv_artifact/model_duration.hpp"
#include "jorv_artifact/token_number.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;

constexpr std::string_view kFieldPrefix = "JORV field";
constexpr std::string_view kNestedPrefix = "JORV nested field";
// "-" is in neither set: readNumber has to see it as a token of its own.
constexpr std::string_view kValuePunctuation = ":=,()[].";
constexpr std::string_view kReferencePunctuation = ":=,()";
// Exactly representable as a double, unlike 2^64 - 1, which is why the range test below compares
// with >= against this value.
constexpr double kTwoPow64 = 18446744073709551616.0;

// Only one-character tokens match, so a longer token made of such characters is kept. The size
// test also keeps front() away from an empty text.
bool isPunctuation(std::string_view text, std::string_view punctuation) {
    return text.size() == 1 && punctuation.find(text.front()) != std::string_view::npos;
}

// With duplicate names the first one wins and later ones are ignored. The result points into the
// caller's records, not into a copy.
const RuntimeConfigField* firstNamed(std::span<const RuntimeConfigField> fields, std::string_view name) {
    const auto found =
        std::find_if(fields.begin(), fields.end(), [&](const RuntimeConfigField& field) { return field.name == name; });
    return found == fields.end() ? nullptr : &*found;
}

std::string quoted(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + " '" + std::string(name) + "'";
}

// Lets a boolean default pass through the text readers, so that default and written value meet the
// same check in readBool.
const char* boolText(bool value) {
    return value ? "true" : "false";
}

bool readBool(const std::string& text, std::string_view prefix, std::string_view name) {
    if (text != "true" && text != "false") {
        throw std::invalid_argument(quoted(prefix, name) + " needs true or false");
    }
    return text == "true";
}

// The sign is remembered until a number turns up: the tokens "-", "5", "ms" give -5, and the unit
// is never looked at. A field that is present but holds no number throws instead of falling back
// to the default.
double readNumber(const RuntimeConfigField& field, std::string_view prefix) {
    bool negative = false;
    for (const std::string_view token : valueTokens(field)) {
        if (token == "-") {
            negative = true;
        } else if (const std::optional<double> value = leadingNumber(token)) {
            return negative ? -*value : *value;
        }
    }
    throw std::invalid_argument(quoted(prefix, field.name) + " needs a number");
}

// A null field and one holding nothing but punctuation are treated alike: "=" alone leaves an
// empty text and so gives the default.
std::string referenceOr(const RuntimeConfigField* field, std::string defaultValue) {
    std::string text = field ? referenceText(*field) : std::string();
    if (text.empty()) {
        return defaultValue;
    }
    return text;
}

}  // namespace

std::vector<std::string_view> valueTokens(const RuntimeConfigField& field) {
    std::vector<std::string_view> tokens;
    tokens.reserve(field.values.size());
    for (const std::string& value : field.values) {
        if (!value.empty() && !isPunctuation(value, kValuePunctuation)) {
            tokens.emplace_back(value);
        }
    }
    return tokens;
}

std::string referenceText(const RuntimeConfigField& field) {
    std::string text;
    for (const std::string& value : field.values) {
        if (!isPunctuation(value, kReferencePunctuation)) {
            text += value;
        }
    }
    return text;
}

const RuntimeConfigField* findField(const RuntimeConfigBlock& declaration, std::string_view name) {
    return firstNamed(declaration.fields, name);
}

const RuntimeConfigBlock* findDeclaration(const Quelna::RuntimeTopology& topology, std::string_view kind,
                                          std::string_view name) {
    for (const RuntimeConfigBlock& declaration : topology.runtimeConstructs) {
        // An empty name matches whatever comes first of that kind, so it is only unambiguous for
        // kinds declared at most once.
        if (declaration.kind == kind && (name.empty() || declaration.name == name)) {
            return &declaration;
        }
    }
    return nullptr;
}

std::string readTextField(const RuntimeConfigBlock& declaration, std::string_view name, std::string defaultValue) {
    const RuntimeConfigField* field = findField(declaration, name);
    if (!field) {
        return defaultValue;
    }
    for (const std::string_view token : valueTokens(*field)) {
        // Numbers are passed over, so "=", "2", "fast" gives "fast", and a field of numbers alone
        // gives the default.
        if (!leadingNumber(token)) {
            return std::string(token);
        }
    }
    return defaultValue;
}

std::string readReferenceField(const RuntimeConfigBlock& declaration, std::string_view name,
                               std::string defaultValue) {
    return referenceOr(findField(declaration, name), std::move(defaultValue));
}

bool readBoolField(const RuntimeConfigBlock& declaration, std::string_view name, bool defaultValue) {
    return readBool(readTextField(declaration, name, boolText(defaultValue)), kFieldPrefix, name);
}

double readNumberField(const RuntimeConfigBlock& declaration, std::string_view name, double defaultValue) {
    const RuntimeConfigField* field = findField(declaration, name);
    return field ? readNumber(*field, kFieldPrefix) : defaultValue;
}

std::int64_t readDurationField(const RuntimeConfigBlock& declaration, std::string_view name,
                               std::int64_t defaultValue) {
    const RuntimeConfigField* field = findField(declaration, name);
    if (!field) {
        return defaultValue;
    }
    std::vector<std::string_view> tokens = valueTokens(*field);
    // The mode word may stand among the duration's tokens: "absolute", "2", "ms" must reach the
    // parser as "2", "ms".
    if (name == "refractory") {
        std::erase_if(tokens, [](std::string_view token) { return token == "absolute" || token == "relative"; });
    }
    return parseModelDuration(tokens, name, true, "JORV");
}

// Unlike readTextField this does not skip numbers, so a nested boolean written as 1 reaches
// readBool as "1" and throws.
std::string readNestedText(const RuntimeConfigField& owner, std::string_view name, std::string defaultValue) {
    const RuntimeConfigField* child = firstNamed(owner.children, name);
    if (!child) {
        return defaultValue;
    }
    const std::vector<std::string_view> tokens = valueTokens(*child);
    return tokens.empty() ? defaultValue : std::string(tokens.front());
}

std::string readNestedReference(const RuntimeConfigField& owner, std::string_view name, std::string defaultValue) {
    return referenceOr(firstNamed(owner.children, name), std::move(defaultValue));
}

bool readNestedBool(const RuntimeConfigField& owner, std::string_view name, bool defaultValue) {
    return readBool(readNestedText(owner, name, boolText(defaultValue)), kNestedPrefix, name);
}

double readNestedNumber(const RuntimeConfigField& owner, std::string_view name, double defaultValue) {
    const RuntimeConfigField* child = firstNamed(owner.children, name);
    return child ? readNumber(*child, kNestedPrefix) : defaultValue;
}

std::uint64_t readNestedInteger(const RuntimeConfigField& owner, std::string_view name, double defaultValue) {
    const double value = readNestedNumber(owner, name, defaultValue);
    // All tests come before the cast because converting a NaN, a negative whole number or a value
    // of 2^64 or more to an unsigned integer is undefined. 3.5 fails since its floor is 3; -0
    // passes and becomes 0. The value travels as a double, so whole numbers are exact up to 2^53.
    if (!std::isfinite(value) || value < 0.0 || value != std::floor(value) || value >= kTwoPow64) {
        throw std::invalid_argument(quoted(kNestedPrefix, name) + " needs a non-negative integer");
    }
    return static_cast<std::uint64_t>(value);
}

std::int64_t readNestedDuration(const RuntimeConfigField& owner, std::string_view name,
                                std::int64_t defaultValue) {
    const RuntimeConfigField* child = firstNamed(owner.children, name);
    return child ? parseModelDuration(valueTokens(*child), name, true, "JORV nested") : defaultValue;
}

// Differs from readNestedDuration only in the false flag, which disallows zero. The default is not
// checked, so a caller may pass 0 to stand for an absent field.
std::int64_t readNestedPositiveDuration(const RuntimeConfigField& owner, std::string_view name,
                                        std::int64_t defaultValue) {
    const RuntimeConfigField* child = firstNamed(owner.children, name);
    return child ? parseModelDuration(valueTokens(*child), name, false, "JORV nested") : defaultValue;
}

}  // namespace Trelvik::Core::Orchestration
