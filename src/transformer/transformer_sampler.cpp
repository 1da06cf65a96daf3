#include "transformer/transformer_sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/sampling_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Kind = TransformerSamplingErrorKind;

[[noreturn]] void refuse(Kind kind, const char* message) {
    throw TransformerSamplingError(kind, message);
}

double sumInIdOrder(const std::vector<double>& p) {
    double sum = 0.0;
    for (const double value : p) {
        sum += value;
    }
    return sum;
}

void divideAll(std::vector<double>& p, double divisor) {
    for (double& value : p) {
        value = value / divisor;
    }
}

std::uint32_t greedyChoice(std::span<const double> logits, const std::vector<bool>& masked) {
    std::uint32_t candidate = 0;
    while (masked[candidate]) {
        ++candidate;  // validation leaves at least one unmasked id
    }
    for (std::uint32_t id = candidate + 1; id < logits.size(); ++id) {
        if (!masked[id] && logits[id] > logits[candidate]) {
            candidate = id;
        }
    }
    return candidate;
}

// The tempered softmax with the masked ids at 0, normalised.
std::vector<double> softmax(std::span<const double> logits, const std::vector<bool>& masked,
                            double temperature) {
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::size_t id = 0; id < logits.size(); ++id) {
        if (!masked[id] && logits[id] > maximum) {
            maximum = logits[id];
        }
    }
    std::vector<double> p(logits.size(), 0.0);
    for (std::size_t id = 0; id < logits.size(); ++id) {
        if (!masked[id]) {
            p[id] = std::exp((logits[id] - maximum) / temperature);
        }
    }
    const double sum = sumInIdOrder(p);
    if (!std::isfinite(sum) || !(sum > 0.0)) {
        refuse(Kind::NoViableToken, "softmax distribution is empty");
    }
    divideAll(p, sum);
    return p;
}

// Keeps the most probable ids whose normalised running sum first reaches topP, the id that reaches it
// included.
void cutTopP(std::vector<double>& p, const std::vector<std::uint32_t>& order, double total, double topP) {
    double running = 0.0;
    bool reached = false;
    for (const std::uint32_t id : order) {
        if (p[id] == 0.0) {
            continue;
        }
        if (reached) {
            p[id] = 0.0;
            continue;
        }
        running = running + p[id] / total;
        reached = running >= topP;
    }
}

std::uint64_t distributionFingerprint(const std::vector<double>& p) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t id = 0; id < p.size(); ++id) {
        if (p[id] > 0.0) {
            Orchestration::appendLe64(bytes, id);
            Orchestration::appendLe64(bytes, std::bit_cast<std::uint64_t>(p[id]));
        }
    }
    return Orchestration::stableHash64(bytes);
}

// The final distribution: softmax, top-k, top-p, each renormalised.
std::vector<double> sampledDistribution(std::span<const double> logits, const std::vector<bool>& masked,
                                        const TransformerSamplingPolicy& policy) {
    std::vector<double> p = softmax(logits, masked, policy.temperature);
    std::vector<std::uint32_t> order(p.size());
    std::iota(order.begin(), order.end(), 0U);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return compareByProbability(p, a, b); });
    if (policy.topK != 0) {
        for (std::size_t rank = policy.topK; rank < order.size(); ++rank) {
            p[order[rank]] = 0.0;
        }
    }
    const double total = sumInIdOrder(p);
    if (!(total > 0.0)) {
        refuse(Kind::NoViableToken, "top-k removed all tokens");
    }
    if (policy.topP < 1.0) {
        cutTopP(p, order, total, policy.topP);
    }
    const double kept = sumInIdOrder(p);
    if (!(kept > 0.0)) {
        refuse(Kind::NoViableToken, "top-p removed all tokens");
    }
    divideAll(p, kept);
    return p;
}

std::uint32_t drawFrom(const std::vector<double>& p, double u) {
    double running = 0.0;
    for (std::uint32_t id = 0; id < p.size(); ++id) {
        running += p[id];
        if (running > u) {
            return id;
        }
    }
    return static_cast<std::uint32_t>(p.size() - 1);  // reached only through rounding
}

}  // namespace

std::uint64_t xorshift64Star(std::uint64_t& state, std::uint64_t& draws) noexcept {
    ++draws;
    std::uint64_t x = state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

bool compareByProbability(std::span<const double> probabilities, std::uint32_t a, std::uint32_t b) noexcept {
    return probabilities[a] > probabilities[b] || (probabilities[a] == probabilities[b] && a < b);
}

TransformerSample sampleTransformerToken(std::span<const double> logits,
                                         const TransformerSamplingPolicy& policy,
                                         ITransformerRandomSource& source) {
    if (logits.empty()) {
        refuse(Kind::InvalidLogits, "logits are empty");
    }
    // Ids are u32, so one logit per id of a model's vocabulary always fits.
    policy.validate(static_cast<std::uint32_t>(logits.size()));
    if (!std::all_of(logits.begin(), logits.end(), [](double v) { return std::isfinite(v); })) {
        refuse(Kind::InvalidLogits, "logits contain NaN/Inf");
    }
    std::vector<bool> masked(logits.size(), false);
    for (const std::uint32_t id : policy.maskedTokens) {
        masked[id] = true;
    }
    TransformerSample sample;
    sample.policyFingerprint = policy.fingerprint();
    sample.randomPositionBefore = source.position();
    if (policy.mode == TransformerSamplingMode::Greedy) {
        sample.token = greedyChoice(logits, masked);
        std::vector<std::uint8_t> bytes;
        Orchestration::appendLe64(bytes, sample.token);
        sample.distributionFingerprint = Orchestration::stableHash64(bytes);
    } else {
        const std::vector<double> p = sampledDistribution(logits, masked, policy);
        sample.distributionFingerprint = distributionFingerprint(p);
        const double u = static_cast<double>(source.next() >> 11) * 0x1.0p-53;
        sample.token = drawFrom(p, u);
    }
    sample.randomPositionAfter = source.position();
    return sample;
}

}  // namespace Trelvik::Core::Quelna
