#pragma once
// The one check every transformer operator result passes: a NaN or infinity raises std::domain_error
// with the message of the operator family; otherwise the value is kept as is with full precision, or
// rounded to the nearest binary32 value (ties to even) and widened back. The check looks at the value
// before rounding, so a finite value beyond the binary32 range leaves as an infinity that the next
// check rejects.

namespace Trelvik::Core::Quelna {

// Round to nearest binary32, ties to even, widened back; out-of-range values become infinities.
double roundToBinary32(double value) noexcept;

// Embedding copy, the full pass's linear projections, residual additions and logits:
// "transformer forward produced NaN/Inf".
double checkedForwardValue(double value, bool fullPrecision);

// RMSNorm, RoPE, attention, the feed-forward block and its linear steps:
// "transformer operator produced NaN/Inf".
double checkedOperatorValue(double value, bool fullPrecision);

// The KV-cache step: "cached transformer produced NaN/Inf".
double checkedCachedValue(double value, bool fullPrecision);

// The common shape of the three, for operators that serve more than one family.
using ValueCheck = double (*)(double value, bool fullPrecision);

}  // namespace Trelvik::Core::Quelna
