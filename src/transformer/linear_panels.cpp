#include "transformer/linear_panels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Trelvik::Core::Quelna {
namespace {

constexpr std::uint64_t kRows = LinearPanels::kPanelRows;
constexpr std::uint64_t kLanes = 4;  // binary64 values per vector
constexpr std::uint64_t kVectors = kRows / kLanes;

using Wide = double __attribute__((vector_size(kLanes * sizeof(double))));
using Narrow = float __attribute__((vector_size(kLanes * sizeof(float))));

bool isBinary32(double value) {
    return std::fabs(value) <= std::numeric_limits<float>::max() &&
           static_cast<double>(static_cast<float>(value)) == value;
}

// Panel by panel, column by column, so the writes run sequentially; the kRows rows a panel reads are
// kRows sequential streams. Rows past the last output stay zero.
template <typename Element>
std::vector<Element> pack(std::span<const double> values, std::uint64_t outputs, std::uint64_t inputs) {
    const std::uint64_t panels = (outputs + kRows - 1) / kRows;
    std::vector<Element> packed(panels * kRows * inputs, Element{0});
    Element* out = packed.data();
    for (std::uint64_t first = 0; first < outputs; first += kRows) {
        const std::uint64_t width = outputs - first < kRows ? outputs - first : kRows;
        const double* rows = values.data() + first * inputs;
        for (std::uint64_t c = 0; c < inputs; ++c, out += kRows) {
            for (std::uint64_t r = 0; r < width; ++r) {
                out[r] = static_cast<Element>(rows[r * inputs + c]);
            }
        }
    }
    return packed;
}

// How a panel's weights become binary64 lanes; the loads are the only instructions that differ between
// the instruction sets. Each variant's entry point is flattened, so the whole kernel is inlined into it
// and compiled for its instruction set. Out-parameters rather than vector return values keep the
// calling convention out of play.
struct BaselineLoads {
    static void load(Wide& lanes, const double* p) { std::memcpy(&lanes, p, sizeof lanes); }
    static void load(Wide& lanes, const float* p) {
        Narrow narrow;
        std::memcpy(&narrow, p, sizeof narrow);
        lanes = __builtin_convertvector(narrow, Wide);
    }
};

#if defined(__x86_64__)
struct Avx2Loads {
    __attribute__((target("avx2"))) static void load(Wide& lanes, const double* p) {
        lanes = Wide(_mm256_loadu_pd(p));
    }
    // One widening instruction; the generic conversion splits it in halves.
    __attribute__((target("avx2"))) static void load(Wide& lanes, const float* p) {
        lanes = Wide(_mm256_cvtps_pd(_mm_loadu_ps(p)));
    }
};
#endif

// kRows dot products for each of XRows input rows; x points at the first row, rows lie `inputs` apart.
template <typename Loads, typename Element, int XRows>
void panelDots(const Element* panel, std::uint64_t inputs, const double* x, double (*sums)[kRows]) {
    Wide acc[XRows][kVectors] = {};
    for (std::uint64_t c = 0; c < inputs; ++c) {
        Wide w[kVectors];
#pragma GCC unroll 4
        for (std::uint64_t k = 0; k < kVectors; ++k) {
            Loads::load(w[k], panel + c * kRows + k * kLanes);
        }
#pragma GCC unroll 2
        for (int r = 0; r < XRows; ++r) {
            const double v = x[r * inputs + c];
            const Wide broadcast = {v, v, v, v};
#pragma GCC unroll 4
            for (std::uint64_t k = 0; k < kVectors; ++k) {
                acc[r][k] = acc[r][k] + broadcast * w[k];
            }
        }
    }
    std::memcpy(sums, acc, sizeof acc);
}

struct ProductArgs {
    std::uint64_t firstOutput;
    std::uint64_t endOutput;
    std::uint64_t outputs;
    std::uint64_t inputs;
    const double* x;
    std::uint64_t rows;
    double* y;
    ValueCheck check;
    bool fullPrecision;
};

template <typename Loads, typename Element>
void multiplyPanels(const Element* packed, const ProductArgs& a) {
    double sums[2][kRows];
    for (std::uint64_t first = a.firstOutput; first < a.endOutput; first += kRows) {
        const Element* panel = packed + first * a.inputs;
        const std::uint64_t width = a.endOutput - first < kRows ? a.endOutput - first : kRows;
        for (std::uint64_t i = 0; i < a.rows; i += 2) {
            const int block = a.rows - i >= 2 ? 2 : 1;
            if (block == 2) {
                panelDots<Loads, Element, 2>(panel, a.inputs, a.x + i * a.inputs, sums);
            } else {
                panelDots<Loads, Element, 1>(panel, a.inputs, a.x + i * a.inputs, sums);
            }
            for (int r = 0; r < block; ++r) {
                double* out = a.y + (i + r) * a.outputs + first;
                for (std::uint64_t j = 0; j < width; ++j) {
                    out[j] = a.check(sums[r][j], a.fullPrecision);
                }
            }
        }
    }
}

template <typename Element>
__attribute__((flatten)) void multiplyBaseline(const Element* packed, const ProductArgs& args) {
    multiplyPanels<BaselineLoads>(packed, args);
}

#if defined(__x86_64__)
// The same loops with 256-bit vectors; each lane still does one binary64 multiply and one add.
template <typename Element>
__attribute__((target("avx2"), flatten)) void multiplyAvx2(const Element* packed, const ProductArgs& args) {
    multiplyPanels<Avx2Loads>(packed, args);
}

bool hasAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

template <typename Element>
void multiplyDispatch(const Element* packed, const ProductArgs& args) {
#if defined(__x86_64__)
    if (hasAvx2()) {
        multiplyAvx2(packed, args);
        return;
    }
#endif
    multiplyBaseline(packed, args);
}

}  // namespace

LinearPanels::LinearPanels(const DenseTensor& matrix) {
    if (matrix.rank() != 2) {
        throw std::invalid_argument("linear weight has an invalid shape");
    }
    shape_[0] = matrix.shape()[0];
    shape_[1] = matrix.shape()[1];
    const std::span<const double> values = matrix.values();
    bool allBinary32 = true;
    for (const double value : values) {
        allBinary32 = allBinary32 && isBinary32(value);
    }
    if (allBinary32) {
        narrow_ = pack<float>(values, shape_[0], shape_[1]);
    } else {
        wide_ = pack<double>(values, shape_[0], shape_[1]);
    }
}

void LinearPanels::multiply(std::span<const double> x, std::uint64_t rows, std::span<double> y,
                            ValueCheck check, bool fullPrecision) const {
    multiply(x.data(), rows, y.data(), check, fullPrecision, 0, panels());
}

void LinearPanels::multiply(const double* x, std::uint64_t rows, double* y, ValueCheck check,
                            bool fullPrecision, std::uint64_t firstPanel, std::uint64_t endPanel) const {
    const ProductArgs args{firstPanel * kRows, std::min(endPanel * kRows, shape_[0]), shape_[0], shape_[1], x,
                           rows, y, check, fullPrecision};
    if (narrow()) {
        multiplyDispatch(narrow_.data(), args);
    } else {
        multiplyDispatch(wide_.data(), args);
    }
}

}  // namespace Trelvik::Core::Quelna
