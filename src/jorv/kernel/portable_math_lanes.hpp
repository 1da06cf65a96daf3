#pragma once
// portableExp and portableLog over arrays, several values at once where the CPU at hand has wide
// vector units (4 lanes with AVX2, 8 with AVX-512), each value bit for bit what the scalar function
// gives. The default build targets baseline x86-64: the wide paths are compiled apart and chosen at
// run time, and the scalar loop serves every other CPU. `in` and `out` hold the same count and may be
// the same array; host code only.

#include <cstdint>
#include <span>

namespace Trelvik::Core::Jorv {

enum class LanePath : std::uint8_t { Scalar, Avx2, Avx512 };

// Whether this CPU (and its operating system) runs the path.
bool lanePathRuns(LanePath path);
// The widest path this CPU runs, found once.
LanePath widestLanePath();

// Throws std::invalid_argument when the spans differ in size or the path does not run here.
void portableExpLanes(LanePath path, std::span<const double> in, std::span<double> out);
void portableLogLanes(LanePath path, std::span<const double> in, std::span<double> out);

// On the widest path.
inline void portableExpLanes(std::span<const double> in, std::span<double> out) {
    portableExpLanes(widestLanePath(), in, out);
}
inline void portableLogLanes(std::span<const double> in, std::span<double> out) {
    portableLogLanes(widestLanePath(), in, out);
}

}  // namespace Trelvik::Core::Jorv
