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

// One byte per id, 1 where the policy masks it: a byte is read without the shifts a bit would need.
using Mask = std::vector<std::uint8_t>;

// A comparison or a division of the sampler in multiply-adds, and an exponential, for the threads'
// threshold.
constexpr std::uint64_t kCompareWork = 4;
constexpr std::uint64_t kExponentialWork = 16;

// The first unmasked id that holds the largest unmasked value: each range finds its own, and the ranges
// are joined in id order with the same strictly-greater rule, which is the serial scan's result.
struct Leader {
    bool found = false;
    std::uint32_t id = 0;
};

// The range's leader among finite values. Its largest value is found first in independent lanes, since
// a maximum does not depend on the order it is taken in and no compare then waits on the one before;
// the leader is the first id that holds it.
Leader leaderIn(std::span<const double> values, const Mask& masked, std::uint64_t first,
                std::uint64_t end) {
    constexpr std::uint64_t kLanes = 4;
    double lanes[kLanes];
    std::fill_n(lanes, kLanes, -std::numeric_limits<double>::infinity());
    std::uint64_t id = first;
    for (; id + kLanes <= end; id += kLanes) {
        for (std::uint64_t k = 0; k < kLanes; ++k) {
            if (masked[id + k] == 0 && values[id + k] > lanes[k]) {
                lanes[k] = values[id + k];
            }
        }
    }
    for (; id < end; ++id) {
        if (masked[id] == 0 && values[id] > lanes[0]) {
            lanes[0] = values[id];
        }
    }
    const double best = *std::max_element(lanes, lanes + kLanes);
    for (id = first; id < end; ++id) {
        if (masked[id] == 0 && values[id] == best) {
            return Leader{true, static_cast<std::uint32_t>(id)};
        }
    }
    return Leader{};
}

// The leader of the values, each range checking its values are finite in the same pass over them:
// InvalidLogits "logits contain NaN/Inf" otherwise.
Leader finiteLeaderOf(std::span<const double> values, const Mask& masked, const TransformerThreads& threads) {
    const ItemRanges ranges = splitItems(values.size(), values.size() * 2 * kCompareWork, threads);
    std::vector<Leader> leaders(ranges.count);
    std::vector<char> finite(ranges.count, 1);
    forEachRange(ranges, [&](std::uint64_t range, std::uint64_t first, std::uint64_t end) {
        finite[range] = std::all_of(values.begin() + static_cast<std::ptrdiff_t>(first),
                                    values.begin() + static_cast<std::ptrdiff_t>(end),
                                    [](double v) { return std::isfinite(v); });
        if (finite[range] != 0) {
            leaders[range] = leaderIn(values, masked, first, end);
        }
    });
    if (!std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; })) {
        refuse(Kind::InvalidLogits, "logits contain NaN/Inf");
    }
    Leader overall;
    for (const Leader& leader : leaders) {
        if (leader.found && (!overall.found || values[leader.id] > values[overall.id])) {
            overall = leader;
        }
    }
    return overall;
}

// The tempered softmax with the masked ids at 0, normalised; `leader` is the logits' leader.
std::vector<double> softmax(std::span<const double> logits, const Mask& masked, Leader leader,
                            double temperature, const TransformerThreads& threads) {
    const double maximum = leader.found ? logits[leader.id] : -std::numeric_limits<double>::infinity();
    std::vector<double> p(logits.size(), 0.0);
    forEachRange(logits.size(), logits.size() * kExponentialWork, threads, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t id = first; id < end; ++id) {
            if (masked[id] == 0) {
                p[id] = std::exp((logits[id] - maximum) / temperature);
            }
        }
    });
    const double sum = sumInIdOrder(p);
    if (!std::isfinite(sum) || !(sum > 0.0)) {
        refuse(Kind::NoViableToken, "softmax distribution is empty");
    }
    divideAll(p, sum);
    return p;
}

// The ids in rank order. compareByProbability is a strict total order, so the order is unique:
// ranges sorted in parallel and merged pairwise give exactly what one sort gives.
std::vector<std::uint32_t> rankOrder(const std::vector<double>& p, const TransformerThreads& threads) {
    std::vector<std::uint32_t> order(p.size());
    std::iota(order.begin(), order.end(), 0U);
    const auto before = [&](std::uint32_t a, std::uint32_t b) { return compareByProbability(p, a, b); };
    const std::uint64_t n = order.size();
    const auto depth = static_cast<std::uint64_t>(std::bit_width(n));
    const ItemRanges ranges = splitItems(n, n * depth * kCompareWork, threads);
    forEachRange(ranges, [&](std::uint64_t, std::uint64_t first, std::uint64_t end) {
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(end),
                  before);
    });
    if (ranges.count <= 1) {
        return order;
    }
    std::vector<std::uint32_t> merged(n);
    for (std::uint64_t width = ranges.size; width < n; width *= 2) {
        const std::uint64_t pairs = (n + 2 * width - 1) / (2 * width);
        Platform::runParallelChunks(pairs, ranges.threads, [&](std::size_t pair) {
            const auto at = [](auto& v, std::uint64_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
            const std::uint64_t first = pair * 2 * width;
            const std::uint64_t middle = std::min(first + width, n);
            const std::uint64_t end = std::min(first + 2 * width, n);
            std::merge(at(order, first), at(order, middle), at(order, middle), at(order, end), at(merged, first),
                       before);
        });
        order.swap(merged);
    }
    return order;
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
std::vector<double> sampledDistribution(std::span<const double> logits, const Mask& masked, Leader leader,
                                        const TransformerSamplingPolicy& policy, const TransformerThreads& threads) {
    std::vector<double> p = softmax(logits, masked, leader, policy.temperature, threads);
    const std::vector<std::uint32_t> order = rankOrder(p, threads);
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
    return sampleTransformerToken(logits, policy, source, TransformerThreads{});
}

TransformerSample sampleTransformerToken(std::span<const double> logits,
                                         const TransformerSamplingPolicy& policy,
                                         ITransformerRandomSource& source, const TransformerThreads& threads) {
    if (logits.empty()) {
        refuse(Kind::InvalidLogits, "logits are empty");
    }
    // Ids are u32, so one logit per id of a model's vocabulary always fits.
    policy.validate(static_cast<std::uint32_t>(logits.size()));
    Mask masked(logits.size(), 0);
    for (const std::uint32_t id : policy.maskedTokens) {
        masked[id] = 1;
    }
    const Leader leader = finiteLeaderOf(logits, masked, threads);
    TransformerSample sample;
    sample.policyFingerprint = policy.fingerprint();
    sample.randomPositionBefore = source.position();
    if (policy.mode == TransformerSamplingMode::Greedy) {
        sample.token = leader.id;  // validation leaves at least one unmasked id
        std::vector<std::uint8_t> bytes;
        Orchestration::appendLe64(bytes, sample.token);
        sample.distributionFingerprint = Orchestration::stableHash64(bytes);
    } else {
        const std::vector<double> p = sampledDistribution(logits, masked, leader, policy, threads);
        sample.distributionFingerprint = distributionFingerprint(p);
        const double u = static_cast<double>(source.next() >> 11) * 0x1.0p-53;
        sample.token = drawFrom(p, u);
    }
    sample.randomPositionAfter = source.position();
    return sample;
}

}  // namespace Trelvik::Core::Quelna
