#pragma once
// Optional factors and settings that a parameter sweep applies on top of a lowered JORV network, and
// the text by which a set of them changes the definition fingerprint: a network built with overrides
// never restores a snapshot of the same network built without them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {

// Every member has an initializer, so a record names only the overrides it sets: {.delay_scale = 2.0}.
struct SweepOverrides {
    std::optional<double> recurrent_gain{};
    std::optional<double> stochasticity{};
    std::optional<double> adaptation_gain{};
    std::optional<double> inhibitory_gain{};
    std::optional<double> delay_scale{};
    std::optional<double> membrane_time_scale{};
    std::optional<bool> explicit_memory{};
    std::vector<std::string> recurrent_types{};  // synapse types whose edges recurrent_gain scales

    // True when no number and not explicit_memory is set; recurrent_types alone count for nothing.
    [[nodiscard]] bool isEmpty() const;
};

// Throws std::invalid_argument "JORV sweep parameter '<name>' is physically invalid" for the first set
// gain below 0 or scale not above 0 (or either not finite), then "recurrent_gain needs an explicitly
// marked recurrent synapse group" when recurrent_gain comes without recurrent_types.
void validateSweepParameter(const SweepOverrides& overrides);

// name=value; per set number (as printf "%.17g"), explicit_memory=true|false; when set, and with
// recurrent_gain set, recurrent_type=<name>; per listed type in ascending byte order.
std::string sweepOverrideText(const SweepOverrides& overrides);

// The fingerprint itself for an empty record; otherwise stableHash64 of the fingerprint in decimal,
// ";" and the override text.
std::uint64_t fingerprintWithOverrides(std::uint64_t fingerprint, const SweepOverrides& overrides);

}  // namespace Trelvik::Core::Orchestration
