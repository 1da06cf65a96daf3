/*
 * Checks the settings of a token choice against a vocabulary size and condenses them into a 64-bit
 * hash. Both paths bring the masked ids into sorted, distinct form first, so repeats and order in
 * that list change neither the verdict nor the hash. Neither method alters the policy, and
 * fingerprint does not call validate, so it also hashes settings that validate would refuse.
 */
#include "transformer/sampling_policy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/sampling_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Starts the hashed bytes, so changing this text changes the input of every fingerprint.
constexpr std::string_view kFingerprintDomain = "quelna-sampling-v2";

[[noreturn]] void refuse(TransformerSamplingErrorKind kind, const char* message) {
    throw TransformerSamplingError(kind, message);
}

bool anyAtOrAbove(const std::vector<std::uint32_t>& ids, std::uint32_t vocabulary) {
    return std::any_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return id >= vocabulary; });
}

std::vector<std::uint32_t> sortedDistinct(std::vector<std::uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

void TransformerSamplingPolicy::validate(std::uint32_t vocabulary) const {
    using Kind = TransformerSamplingErrorKind;
    // An enum with a fixed underlying type can hold any byte, so the numeric code is compared;
    // this relies on Sample being the highest mode.
    if (static_cast<std::uint8_t>(mode) > static_cast<std::uint8_t>(TransformerSamplingMode::Sample)) {
        refuse(Kind::InvalidPolicy, "unknown sampling mode");
    }
    if (!std::isfinite(temperature) || !(temperature > 0.0)) {
        refuse(Kind::InvalidPolicy, "temperature must be finite and positive");
    }
    if (!std::isfinite(topP) || !(topP > 0.0) || topP > 1.0) {
        refuse(Kind::InvalidPolicy, "top-p must be in (0,1]");
    }
    if (topK > vocabulary) {
        refuse(Kind::InvalidPolicy, "top-k exceeds vocabulary");
    }
    if (anyAtOrAbove(stopTokens, vocabulary)) {
        refuse(Kind::InvalidPolicy, "stop token exceeds vocabulary");
    }
    if (anyAtOrAbove(maskedTokens, vocabulary)) {
        refuse(Kind::InvalidPolicy, "masked token exceeds vocabulary");
    }
    // Distinct ids are counted because {0, 0, 1} has three entries but still leaves id 2 in a
    // vocabulary of 3. All ids are known to be in range here, so reaching the vocabulary size
    // means every id is masked. A vocabulary of 0 is refused here even with an empty mask.
    if (sortedDistinct(maskedTokens).size() >= vocabulary) {
        refuse(Kind::NoViableToken, "token mask removes the whole vocabulary");
    }
}

std::uint64_t TransformerSamplingPolicy::fingerprint() const {
    const std::vector<std::uint32_t> masked = sortedDistinct(maskedTokens);
    std::vector<std::uint8_t> bytes(kFingerprintDomain.begin(), kFingerprintDomain.end());
    bytes.reserve(bytes.size() + 1 + 8 * (7 + stopTokens.size() + masked.size()));
    bytes.push_back(static_cast<std::uint8_t>(mode));
    Orchestration::appendLe64(bytes, std::bit_cast<std::uint64_t>(temperature));
    Orchestration::appendLe64(bytes, topK);
    Orchestration::appendLe64(bytes, std::bit_cast<std::uint64_t>(topP));
    Orchestration::appendLe64(bytes, maxNewTokens);
    // The count before each list keeps the two apart: stop {5} with no mask gives 1, 5, 0, while
    // mask {5} with no stop gives 0, 1, 5.
    Orchestration::appendLe64(bytes, stopTokens.size());
    for (const std::uint32_t id : stopTokens) {
        Orchestration::appendLe64(bytes, id);
    }
    Orchestration::appendLe64(bytes, masked.size());
    for (const std::uint32_t id : masked) {
        Orchestration::appendLe64(bytes, id);
    }
    return Orchestration::stableHash64(bytes);
}

}  // namespace Trelvik::Core::Quelna
