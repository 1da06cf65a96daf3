/*
 * Handles the numeric overrides through one table of name, member pointer and zero rule, so the
 * emptiness test, the validation and the text walk the same entries in the same order. The
 * fingerprint asks for emptiness first and hashes the text only when something is set. Neither the
 * text nor the fingerprint validates, so bad numbers are refused only where the validation is
 * called.
 */
#include "jorv_artifact/sweep_overrides.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

struct NumberOverride {
    std::string_view name;
    std::optional<double> SweepOverrides::*member;
    bool mayBeZero;  // a gain may switch its part off; a scale may not
};

// The order is part of the result: it fixes the order of the hashed text and which bad value is
// reported first. Moving an entry can change the fingerprint of a network built with several
// overrides.
constexpr std::array<NumberOverride, 6> kNumberOverrides{{
    {"recurrent_gain", &SweepOverrides::recurrent_gain, true},
    {"stochasticity", &SweepOverrides::stochasticity, true},
    {"adaptation_gain", &SweepOverrides::adaptation_gain, true},
    {"inhibitory_gain", &SweepOverrides::inhibitory_gain, true},
    {"delay_scale", &SweepOverrides::delay_scale, false},
    {"membrane_time_scale", &SweepOverrides::membrane_time_scale, false},
}};

// printf "%.17g" in the C locale, which is what a stream with precision 17 writes.
std::string seventeenDigits(double value) {
    // A sign, 17 digits, a point and an exponent such as e-308 take 24 characters, so 32 are
    // enough. to_chars writes no terminator, hence the end pointer below.
    std::array<char, 32> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 17);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

bool SweepOverrides::isEmpty() const {
    const bool anyNumber = std::any_of(kNumberOverrides.begin(), kNumberOverrides.end(),
                                       [this](const NumberOverride& entry) { return (this->*entry.member).has_value(); });
    // Presence counts, not the value: explicit_memory set to false makes the record non-empty.
    return !anyNumber && !explicit_memory;
}

void validateSweepParameter(const SweepOverrides& overrides) {
    for (const NumberOverride& entry : kNumberOverrides) {
        const std::optional<double>& value = overrides.*entry.member;
        // NaN passes both comparisons, so only the isfinite test stops it. A zero recurrent_gain
        // is accepted, a zero delay_scale is not.
        if (value && (!std::isfinite(*value) || *value < 0.0 || (*value == 0.0 && !entry.mayBeZero))) {
            throw std::invalid_argument("JORV sweep parameter '" + std::string(entry.name) +
                                        "' is physically invalid");
        }
    }
    if (overrides.recurrent_gain && overrides.recurrent_types.empty()) {
        throw std::invalid_argument("recurrent_gain needs an explicitly marked recurrent synapse group");
    }
}

std::string sweepOverrideText(const SweepOverrides& overrides) {
    std::string text;
    for (const NumberOverride& entry : kNumberOverrides) {
        if (const std::optional<double>& value = overrides.*entry.member) {
            text += std::string(entry.name) + "=" + seventeenDigits(*value) + ";";
        }
    }
    if (overrides.explicit_memory) {
        text += std::string("explicit_memory=") + (*overrides.explicit_memory ? "true" : "false") + ";";
    }
    if (overrides.recurrent_gain) {
        // Sorting a copy makes the text independent of the order in which the types were listed; a
        // type listed twice is still written twice.
        std::vector<std::string> types = overrides.recurrent_types;
        std::sort(types.begin(), types.end());
        for (const std::string& type : types) {
            text += "recurrent_type=" + type + ";";
        }
    }
    return text;
}

std::uint64_t fingerprintWithOverrides(std::uint64_t fingerprint, const SweepOverrides& overrides) {
    if (overrides.isEmpty()) {
        return fingerprint;
    }
    // Fingerprint 42 with delay_scale 2 hashes "42;delay_scale=2;".
    return stableHash64(std::to_string(fingerprint) + ";" + sweepOverrideText(overrides));
}

}  // namespace Trelvik::Core::Orchestration
