// Expansion of one connection into edges: the weight rule, the learning settings every edge of the
// connection shares, and the patterns with their index arithmetic. Pairs of equal positions are never
// connected, and nothing is drawn for them.

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "language/topology_builder.hpp"
#include "language/topology_random.hpp"
#include "platform/memory_budget.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr double kRandomKeepShare = 0.1;

std::int64_t squareSide(std::int32_t count) {
    return std::lround(std::sqrt(static_cast<double>(count)));
}

bool isSquare(std::int32_t count) {
    const std::int64_t side = squareSide(count);
    return side * side == count;
}

// Pairs of the two ranges with equal positions, which make no edge.
std::int64_t overlapOf(GroupRange source, GroupRange target) {
    const std::int64_t begin = std::max(source.first, target.first);
    const std::int64_t end =
        std::min(std::int64_t{source.first} + source.count, std::int64_t{target.first} + target.count);
    return std::max<std::int64_t>(0, end - begin);
}

// Calls visit(centre, neighbour, kernel slot) for every cell of a side x side grid and each of its
// in-bounds 3 x 3 neighbours, the centre included; cells are numbered row by row.
template <typename Visit>
void forEachNeighbour(std::int64_t side, Visit visit) {
    for (std::int64_t y = 0; y < side; ++y) {
        for (std::int64_t x = 0; x < side; ++x) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t ny = y + dy;
                    const std::int64_t nx = x + dx;
                    if (ny >= 0 && ny < side && nx >= 0 && nx < side) {
                        visit(y * side + x, ny * side + nx,
                              static_cast<std::size_t>((dy + 1) * 3 + (dx + 1)));
                    }
                }
            }
        }
    }
}

// Kept pairs of a random connection follow a binomial law: its mean and six standard deviations.
double randomKeptMean(double pairs) {
    return pairs * kRandomKeepShare;
}

double randomKeptSpread(double pairs) {
    return 6.0 * std::sqrt(pairs * kRandomKeepShare * (1.0 - kRandomKeepShare));
}

// The edges a full or random connection between the ranges will make, at most (a random one almost
// surely); 0 for the patterns whose few edges need no room planned ahead.
double plannedEdges(const std::string& pattern, GroupRange source, GroupRange target) {
    const double pairs = static_cast<double>(source.count) * static_cast<double>(target.count);
    if (pattern == "random") {
        return randomKeptMean(pairs) + randomKeptSpread(pairs);
    }
    const bool small = pattern == "one_to_one" || pattern == "spatial_pool" || pattern == "convolution" ||
                       pattern == "local" || pattern == "chain";
    return small ? 0.0 : pairs - static_cast<double>(overlapOf(source, target));
}

[[noreturn]] void throwTooManyEdges() {
    throw std::length_error("topology exceeds " + std::to_string(kMaxTopologyEdges) + " edges");
}

}  // namespace

EdgeTextId TopologyBuilder::internEdgeText(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    const auto [entry, added] =
        edgeTextIds_.try_emplace(text, static_cast<EdgeTextId>(topology_->edgeTexts.size()));
    if (added) {
        topology_->edgeTexts.push_back(text);
    }
    return entry->second;
}

// A connection's edges are made one after another, so settings equal to the newest entry reuse it.
EdgeSettingsId TopologyBuilder::internEdgeSettings(const EdgeSettings& settings) {
    std::vector<EdgeSettings>& table = topology_->edgeSettings;
    if (settings == EdgeSettings{}) {
        return 0;
    }
    if (!(settings == table.back())) {
        table.push_back(settings);
    }
    return static_cast<EdgeSettingsId>(table.size() - 1);
}

// Room for the full and random connections of a scope at once: their ranges are all known before the
// first is expanded, and growing per connection would copy every edge made so far at each doubling and
// touch the fresh pages of each larger copy. Only a plan: a total past the edge bound or the memory
// budget is left to each connection's own checks, which name what overflows.
void TopologyBuilder::reserveScopeEdges(std::span<const ConnectDecl> connects, const ScopeMap& scope) {
    double planned = 0.0;
    for (const ConnectDecl& connect : connects) {
        if (const std::optional<std::pair<GroupRange, GroupRange>> ends = endpointsOf(connect, scope)) {
            planned += plannedEdges(connect.pattern.value_or("full"), ends->first, ends->second);
        }
    }
    const double total = static_cast<double>(topology_->edges.size()) + planned;
    if (planned < 1.0 || total > static_cast<double>(kMaxTopologyEdges) ||
        total * sizeof(TopologyEdge) > static_cast<double>(Platform::memoryBudgetBytes())) {
        return;
    }
    reserveEdges(static_cast<std::int64_t>(planned));
}

// Room for `count` more edges, growing geometrically so that many small connections stay linear.
void TopologyBuilder::reserveEdges(std::int64_t count) {
    std::vector<TopologyEdge>& edges = topology_->edges;
    const std::int64_t needed = std::min(static_cast<std::int64_t>(edges.size()) + count, kMaxTopologyEdges);
    if (needed > static_cast<std::int64_t>(edges.capacity())) {
        const std::uint64_t budget = Platform::memoryBudgetBytes();
        const auto wanted = static_cast<std::uint64_t>(needed);
        Platform::requireMemory("network '" + network_ + "'", wanted * sizeof(TopologyEdge), wanted, "synapses",
                                budget);
        const std::uint64_t most = std::max<std::uint64_t>(wanted, budget / sizeof(TopologyEdge));
        edges.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, 2 * edges.capacity()), most)));
    }
}

void TopologyBuilder::appendEdge(const TopologyEdge& edge) {
    if (static_cast<std::int64_t>(topology_->edges.size()) >= kMaxTopologyEdges) {
        throwTooManyEdges();
    }
    topology_->edges.push_back(edge);
}

void TopologyBuilder::addEdge(std::int32_t source, std::int32_t target, const WeightRule& rule,
                              TopologyEdge& prototype) {
    if (source == target) {
        return;
    }
    prototype.source = source;
    prototype.target = target;
    prototype.weight = rule.random ? uniformBetween(generator_, rule.low, rule.high) : rule.scale;
    appendEdge(prototype);
}

// random(mag) and random(lo, hi) (also spelled uniform) draw each weight; any other expression folds
// to a fixed scale, possibly scaled by a neuromodulator.
TopologyBuilder::WeightRule TopologyBuilder::weightRuleOf(const Expr* weight, EdgeSettings& settings) {
    WeightRule rule;
    const bool randomCall = weight != nullptr && weight->kind == ExprKind::Call &&
                            (weight->callee == "random" || weight->callee == "uniform");
    if (randomCall) {
        bool ok = true;
        const std::size_t arguments = weight->arguments.size();
        if (arguments == 2) {
            rule.low = evaluateConstant(weight->arguments[0].get(), ok);
            rule.high = evaluateConstant(weight->arguments[1].get(), ok);
        } else if (arguments == 1) {
            rule.high = std::fabs(evaluateConstant(weight->arguments[0].get(), ok));
            rule.low = -rule.high;
        }
        // Infinite or NaN bounds would give non-finite weights, so they count as malformed too.
        if ((arguments == 1 || arguments == 2) && ok && std::isfinite(rule.low) && std::isfinite(rule.high) &&
            rule.high >= rule.low) {
            rule.random = true;
            return rule;
        }
        warn("random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi");
    }
    const auto [scale, modulator] = foldWeightExpression(weight);
    rule.scale = scale;
    settings.weightModulator = modulator;
    return rule;
}

void TopologyBuilder::connectPattern(const ConnectDecl& connect, std::int32_t gate, GroupRange source,
                                     GroupRange target) {
    EdgeSettings settings;
    settings.delay = static_cast<std::int32_t>(connect.delay.value_or(0));
    settings.gate = gate;
    const WeightRule rule = weightRuleOf(connect.weight.get(), settings);
    if (connect.plasticity) {
        const auto known = plasticityRates_.find(*connect.plasticity);
        const PlasticityRate rate = known != plasticityRates_.end()
                                        ? known->second
                                        : PlasticityRate{classifyLearningRule(*connect.plasticity), 0.02, -1};
        settings.plasticity = internEdgeText(*connect.plasticity);
        settings.learningKind = static_cast<std::int32_t>(rate.learningKind);
        settings.learningRate = rate.learningRate;
        settings.learningModulator = rate.learningModulator;
    }
    if (settings.learningKind != 0) {
        settings.owner = internEdgeText(learningOwner_);
    }
    settings.synapse = internEdgeText(connect.synapse.value_or(std::string()));
    TopologyEdge prototype;
    prototype.settings = internEdgeSettings(settings);

    const std::string pattern = connect.pattern.value_or("full");
    const std::int64_t ns = source.count;
    const std::int64_t nt = target.count;
    const auto fromTo = [&](std::int64_t s, std::int64_t t) {
        addEdge(static_cast<std::int32_t>(source.first + s), static_cast<std::int32_t>(target.first + t),
                rule, prototype);
    };
    const auto full = [&] {
        const std::int64_t count = ns * nt - overlapOf(source, target);
        if (static_cast<std::int64_t>(topology_->edges.size()) + count > kMaxTopologyEdges) {
            throwTooManyEdges();
        }
        reserveEdges(count);
        for (std::int64_t i = 0; i < ns; ++i) {
            for (std::int64_t j = 0; j < nt; ++j) {
                fromTo(i, j);
            }
        }
    };

    if (pattern == "full" || pattern == "broadcast") {
        full();
    } else if (pattern == "one_to_one") {
        if (ns != nt) {
            warn("one_to_one nestejne velikosti (" + std::to_string(ns) + " vs " + std::to_string(nt) + ")");
        }
        for (std::int64_t i = 0; i < std::min(ns, nt); ++i) {
            fromTo(i, i);
        }
    } else if (pattern == "spatial_pool") {
        if (!isSquare(source.count) || !isSquare(target.count)) {
            throw std::invalid_argument("spatial_pool requires square source and destination populations");
        }
        const std::int64_t a = squareSide(source.count);
        const std::int64_t b = squareSide(target.count);
        for (std::int64_t r = 0; r < a; ++r) {
            for (std::int64_t c = 0; c < a; ++c) {
                fromTo(r * a + c, (r * b / a) * b + (c * b / a));
            }
        }
    } else if (pattern == "convolution") {
        if (ns == nt && isSquare(source.count)) {
            connectConvolution(source, target, rule, prototype);
        } else {
            warn("convolution vyzaduje stejne velke ctvercove oblasti; pouzivam local");
            connectBand(source, target, rule, prototype);
        }
    } else if (pattern == "local") {
        if (ns == nt && isSquare(source.count)) {
            forEachNeighbour(squareSide(source.count), [&](std::int64_t centre, std::int64_t neighbour,
                                                           std::size_t) { fromTo(centre, neighbour); });
        } else {
            connectBand(source, target, rule, prototype);
        }
    } else if (pattern == "random") {
        // Kept pairs follow a binomial law; when even its low tail exceeds the room, fail before drawing.
        const double pairs = static_cast<double>(ns) * static_cast<double>(nt);
        const double room =
            static_cast<double>(kMaxTopologyEdges) - static_cast<double>(topology_->edges.size());
        if (randomKeptMean(pairs) - randomKeptSpread(pairs) > room) {
            throwTooManyEdges();
        }
        reserveEdges(static_cast<std::int64_t>(plannedEdges(pattern, source, target)));
        constexpr std::uint64_t keepBelow = unitBitsBelow(kRandomKeepShare);
        for (std::int64_t i = 0; i < ns; ++i) {
            for (std::int64_t j = 0; j < nt; ++j) {
                if (nextUnitDoubleBelow(generator_, keepBelow)) {
                    fromTo(i, j);
                }
            }
        }
    } else if (pattern == "chain") {
        for (std::int64_t k = 0; k + 1 < std::min(ns, nt); ++k) {
            fromTo(k, k + 1);
        }
    } else {
        warn("neznamy pattern '" + pattern + "' -> full");
        full();
    }
}

// A 3 x 3 kernel shared by every target: its nine weights are drawn first, then each target takes its
// in-bounds neighbours.
void TopologyBuilder::connectConvolution(GroupRange source, GroupRange target, const WeightRule& rule,
                                         TopologyEdge& prototype) {
    std::array<double, 9> kernel{};
    for (double& weight : kernel) {
        weight = rule.random ? uniformBetween(generator_, rule.low, rule.high) : rule.scale;
    }
    forEachNeighbour(squareSide(source.count),
                     [&](std::int64_t centre, std::int64_t neighbour, std::size_t slot) {
                         prototype.source = static_cast<std::int32_t>(source.first + neighbour);
                         prototype.target = static_cast<std::int32_t>(target.first + centre);
                         if (prototype.source != prototype.target) {
                             prototype.weight = kernel[slot];
                             appendEdge(prototype);
                         }
                     });
}

// Each source reaches the five targets around its proportional position: the fallback of convolution
// and local for ranges that are not equal squares.
void TopologyBuilder::connectBand(GroupRange source, GroupRange target, const WeightRule& rule,
                                  TopologyEdge& prototype) {
    const std::int64_t ns = source.count;
    const std::int64_t nt = target.count;
    for (std::int64_t i = 0; i < ns; ++i) {
        const std::int64_t centre = i * nt / ns;
        for (std::int64_t t = std::max<std::int64_t>(centre - 2, 0); t <= centre + 2 && t < nt; ++t) {
            addEdge(static_cast<std::int32_t>(source.first + i), static_cast<std::int32_t>(target.first + t),
                    rule, prototype);
        }
    }
}

}  // namespace Trelvik::Core::Quelna
