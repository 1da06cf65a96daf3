#pragma once
// ModulationGains: the runtime's block of per-kind modulation gains and suppression flags, indexed by
// a modulationKind code 0 to 8 (kind 1 scales oscillator drive, kind 3 plasticity, kind 4 prediction
// drive). It starts with every gain 1.0 and no kind suppressed; only a checkpoint restore replaces
// it. `list` travels with the block through checkpoints and is read by nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Trelvik::Core::Jorv {

inline constexpr std::size_t kModulationKindCount = 9;

namespace ModulationKind {
inline constexpr std::uint8_t kOscillator = 1;
inline constexpr std::uint8_t kPlasticity = 3;
inline constexpr std::uint8_t kPrediction = 4;
}  // namespace ModulationKind

struct ModulationGains {
    std::array<double, kModulationKindCount> gains{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    std::array<std::uint8_t, kModulationKindCount> suppression{};
    std::vector<std::uint64_t> list;

    // Both throw std::out_of_range for a kind above 8.
    double gain(std::uint8_t kind) const { return gains.at(kind); }
    bool suppressed(std::uint8_t kind) const { return suppression.at(kind) != 0; }
};

}  // namespace Trelvik::Core::Jorv
