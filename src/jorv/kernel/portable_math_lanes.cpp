/*
 * Checks each array call of exp or log and sends it to the scalar loop or to the AVX2 or AVX-512
 * routine for the requested path. Both public functions hand their three candidates to run, which
 * validates before it picks one, so a rejected call writes no output. The CPU query behind that
 * check also finds the widest path, which is kept after the first request.
 */
#include "jorv/kernel/portable_math_lanes.hpp"

#include <stdexcept>

#include "jorv/kernel/portable_math.hpp"
#include "jorv/kernel/portable_math_wide_paths.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using ArrayFunction = void (*)(const double*, double*, std::size_t);

void checkCall(LanePath path, std::span<const double> in, std::span<double> out) {
    if (in.size() != out.size()) {
        throw std::invalid_argument("lane math given input and output of different sizes");
    }
    if (!lanePathRuns(path)) {
        throw std::invalid_argument("lane math path does not run on this CPU");
    }
}

template <double (*Scalar)(double)>
void scalarArray(const double* in, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Each input is read before its own slot is written, so in and out may be the same array.
        out[i] = Scalar(in[i]);
    }
}

void run(LanePath path, std::span<const double> in, std::span<double> out, ArrayFunction scalar,
         ArrayFunction avx2, ArrayFunction avx512) {
    checkCall(path, in, out);
    // The scalar fallback cannot hide an unknown path value: lanePathRuns answers false for it, so
    // checkCall has already thrown.
    const ArrayFunction chosen = path == LanePath::Avx512 ? avx512 : path == LanePath::Avx2 ? avx2 : scalar;
    chosen(in.data(), out.data(), in.size());
}

}  // namespace

bool lanePathRuns(LanePath path) {
    // Lets the feature queries below work even when called before constructors have run.
    __builtin_cpu_init();
    switch (path) {
        case LanePath::Scalar:
            return true;
        case LanePath::Avx2:
            return __builtin_cpu_supports("avx2");
        case LanePath::Avx512:
            return __builtin_cpu_supports("avx512f");
    }
    return false;
}

LanePath widestLanePath() {
    // Tested widest first; the static is initialised once, even with several threads calling.
    static const LanePath widest = lanePathRuns(LanePath::Avx512) ? LanePath::Avx512
                                   : lanePathRuns(LanePath::Avx2) ? LanePath::Avx2
                                                                  : LanePath::Scalar;
    return widest;
}

void portableExpLanes(LanePath path, std::span<const double> in, std::span<double> out) {
    run(path, in, out, scalarArray<portableExp>, portableExpAvx2, portableExpAvx512);
}

void portableLogLanes(LanePath path, std::span<const double> in, std::span<double> out) {
    run(path, in, out, scalarArray<portableLog>, portableLogAvx2, portableLogAvx512);
}

}  // namespace Trelvik::Core::Jorv
