/*
 * Turns counterfactual_readout and temporal_bank declarations into plain records checked against
 * the lowered routes, then attaches the objects that need a built runtime. The two lowering
 * functions work from the topology and the routes alone, and pass along the records built so far
 * so that a repeated name is refused. attachBankHomeostasis comes later, once the artifact holds
 * its banks and its runtime, because it resolves channel names through that runtime and writes the
 * indices back into the bank entries. attachLineage also needs the runtime, which it gives a raw
 * pointer to an observer owned by the artifact.
 */
#include "jorv_artifact/route_readout_lowering.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>

#include "jorv/learning/capacity_credit.hpp"
#include "jorv_artifact/artifact_runtime.hpp"
#include "jorv_artifact/declaration_walk.hpp"
#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;
using Quelna::RuntimeTopology;

void require(bool holds, const std::string& message) {
    if (!holds) {
        throw std::invalid_argument(message);
    }
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns the occupying routes of one center in declaration order. A center without occupancy
// children gives an empty list, which is accepted.
std::vector<std::string> readOccupancy(const RuntimeConfigField& center,
                                       const std::vector<RouteRecord>& routes) {
    std::vector<std::string> occupancy;
    for (const RuntimeConfigField& field : center.children) {
        if (field.name != "occupancy") {
            continue;
        }
        const std::vector<std::string_view> label = valueTokens(field);
        // A field without a value token becomes the empty name, so it meets the same unknown-route
        // check as a misspelt one.
        const std::string route = label.empty() ? std::string() : std::string(label.front());
        require(findRoute(routes, route) != nullptr,
                "counterfactual_readout occupancy references an unknown route");
        require(!listed(occupancy, route),
                "counterfactual_readout occupancy routes must be unique per center");
        occupancy.push_back(route);
    }
    return occupancy;
}

// Fills centers and occupancy in step, so occupancy[i] belongs to centers[i]; the two pushes have
// to stay paired.
void readCenters(const RuntimeConfigBlock& declaration, const std::vector<RouteRecord>& routes,
                 CounterfactualReadout& readout) {
    for (const RuntimeConfigField* center : fieldsNamed(declaration, "center")) {
        const std::string route = readNestedText(*center, "route", "");
        require(!route.empty() && findRoute(routes, route) != nullptr,
                "counterfactual_readout center references an unknown route");
        require(!listed(readout.centers, route), "counterfactual_readout center routes must be unique");
        readout.centers.push_back(route);
        readout.occupancy.push_back(readOccupancy(*center, routes));
    }
    require(readout.centers.size() >= 2, "counterfactual_readout needs at least two centers");
    // One set spans all centers, so a repeated edge is refused wherever it turns up: with edges
    // {1, 2} and {2, 3}, inserting the second 2 fails. The lookups below are dereferenced without
    // a null test because the loop above accepted only names that findRoute resolves.
    std::set<Jorv::EdgeId> seen;
    for (const std::string& center : readout.centers) {
        for (const Jorv::EdgeId edge : findRoute(routes, center)->edges) {
            require(seen.insert(edge).second, "counterfactual_readout center routes must not share edges");
        }
    }
}

CounterfactualReadout lowerReadout(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                                   const std::vector<RouteRecord>& routes,
                                   const std::vector<CounterfactualReadout>& earlier) {
    CounterfactualReadout readout;
    readout.name = declaration.name;
    readCenters(declaration, routes, readout);
    readout.readoutNodes = resolvePopulation(readReferenceField(declaration, "readout", ""), topology);
    require(!readout.readoutNodes.empty(), "counterfactual_readout readout population is unresolved");
    // The default of 0 fails the positive check further down, so a declaration has to state its
    // window.
    readout.window = readDurationField(declaration, "window", 0);
    readout.scale = readNumberField(declaration, "scale", 1.0);
    readout.bias = readNumberField(declaration, "bias", 0.0);
    readout.minimum = readNumberField(declaration, "minimum", 0.0);
    readout.maximum = readNumberField(declaration, "maximum", 1.0);
    readout.capacity = readNumberField(declaration, "capacity", 0.55);
    readout.capacityExponent = readNumberField(declaration, "capacity_exponent", 4.0);
    readout.minimumAvailability = readNumberField(declaration, "minimum_availability", 0.01);
    readout.contributionFloor = readNumberField(declaration, "contribution_floor", 0.0001);
    readout.creditBudget = readNumberField(declaration, "credit_budget", 1.0);
    require(readout.window > 0, "counterfactual_readout needs a positive window");
    // Built only for its check of the five credit values.
    (void)Jorv::CapacityCredit(Jorv::CapacityCreditParameters{
        readout.capacity, readout.capacityExponent, readout.minimumAvailability, readout.contributionFloor,
        readout.creditBudget});
    // The caller appends this readout only after it is returned, so the comparison covers the
    // earlier ones and cannot match the readout itself.
    require(std::none_of(earlier.begin(), earlier.end(),
                         [&](const CounterfactualReadout& other) { return other.name == readout.name; }),
            "counterfactual_readout names must be unique");
    return readout;
}

// Runs before any entry is read, since readEntry compares each lag with staleAfter. The precision
// and confidence values are only stored here; attachBankHomeostasis later passes them to the
// homeostasis constructors.
void readBankParameters(const RuntimeConfigBlock& declaration, TemporalBank& bank) {
    bank.validWindow = readDurationField(declaration, "valid_window", 0);
    bank.staleAfter = readDurationField(declaration, "stale_after", 0);
    Jorv::RoutePrecisionParameters& precision = bank.precision;
    precision.alpha = readNumberField(declaration, "precision_alpha", 0.05);
    precision.eta = readNumberField(declaration, "precision_eta", 0.02);
    precision.targetError = readNumberField(declaration, "target_error", 0.25);
    precision.precision.minimum = readNumberField(declaration, "minimum_precision", 0.05);
    precision.precision.maximum = readNumberField(declaration, "maximum_precision", 1.0);
    precision.precision.initial = readNumberField(declaration, "initial_precision", 0.5);
    Jorv::ConfidenceParameters& confidence = bank.confidence;
    confidence.alpha = readNumberField(declaration, "confidence_alpha", 0.05);
    confidence.eta = readNumberField(declaration, "confidence_eta", 0.02);
    confidence.confidence.minimum = readNumberField(declaration, "minimum_confidence", 0.3);
    confidence.confidence.maximum = readNumberField(declaration, "maximum_confidence", 1.0);
    confidence.confidence.initial = readNumberField(declaration, "initial_confidence", 1.0);
    // Equal windows are allowed: 5 and 5 pass, while a valid_window of 6 with a stale_after of 5
    // fails. Both default to 0, so leaving out either one is refused.
    require(bank.validWindow > 0 && bank.staleAfter >= bank.validWindow,
            "temporal_bank needs positive valid_window <= stale_after");
}

// The bank passed in already has its parameters and the entries before this one. Comparing against
// those alone still covers every pair, because lowerBank appends each entry before reading the
// next.
TemporalBankEntry readEntry(const RuntimeConfigField& field, const TemporalBank& bank,
                            const std::vector<RouteRecord>& routes) {
    TemporalBankEntry entry;
    const std::vector<std::string_view> label = valueTokens(field);
    entry.name = label.empty() ? std::string() : std::string(label.front());
    entry.route = readNestedText(field, "route", "");
    entry.errorChannel = readNestedText(field, "error_channel", "");
    entry.lag = readNestedDuration(field, "lag", 0);
    // The null test in the next check has to stay ahead of the uses of route->window and
    // route->contentNodes below.
    const RouteRecord* route = findRoute(routes, entry.route);
    require(!entry.name.empty() && !entry.errorChannel.empty() && route != nullptr,
            "temporal_bank entry needs a name, error_channel and known route");
    // The limit is inclusive: with stale_after at 100, a lag of 100 is accepted and 101 is
    // refused.
    require(entry.lag <= bank.staleAfter, "temporal_bank entry lag exceeds stale_after");
    // The route's own window is the default, and the positive check below applies to it as well.
    entry.readoutWindow = readNestedPositiveDuration(field, "readout_window", route->window);
    entry.readoutNodes = route->contentNodes;
    entry.scale = readNestedNumber(field, "scale", 0.01);
    entry.bias = readNestedNumber(field, "bias", 0.0);
    entry.minimum = readNestedNumber(field, "minimum", 0.0);
    entry.maximum = readNestedNumber(field, "maximum", 1.0);
    // Minimum and maximum may be equal. The finite tests are needed beside the ordering test,
    // which an infinite maximum would pass.
    require(entry.readoutWindow > 0 && std::isfinite(entry.scale) && std::isfinite(entry.bias) &&
                std::isfinite(entry.minimum) && std::isfinite(entry.maximum) &&
                entry.maximum >= entry.minimum,
            "temporal_bank entry has an invalid spike readout");
    // Name, route and lag must each differ on their own. Two entries with distinct names and
    // routes but the same lag are refused, and since a missing lag reads as 0, at most one entry
    // of a bank can leave it out.
    for (const TemporalBankEntry& other : bank.entries) {
        require(other.name != entry.name && other.route != entry.route && other.lag != entry.lag,
                "temporal_bank entries need unique names, routes and lags");
    }
    return entry;
}

TemporalBank lowerBank(const RuntimeConfigBlock& declaration, const std::vector<RouteRecord>& routes,
                       const std::vector<TemporalBank>& earlier) {
    TemporalBank bank;
    bank.name = declaration.name;
    readBankParameters(declaration, bank);
    for (const RuntimeConfigField* field : fieldsNamed(declaration, "entry")) {
        bank.entries.push_back(readEntry(*field, bank, routes));
    }
    // Checked after the loop, so a faulty entry is reported before a bank that is too short.
    require(bank.entries.size() >= 2, "temporal_bank needs at least two temporal routes");
    require(std::none_of(earlier.begin(), earlier.end(),
                         [&](const TemporalBank& other) { return other.name == bank.name; }),
            "temporal_bank names must be unique");
    return bank;
}

// A finite whole number from 1 up to, not including, 2^64.
std::uint64_t lineageCapacity(double capacity) {
    // The bound is 2^64, which a double holds exactly, so a value that passes always fits the cast
    // below. 65536.0 passes, 0.5 fails the lower bound and 1.5 fails the comparison with its
    // floor.
    require(std::isfinite(capacity) && capacity >= 1.0 && capacity == std::floor(capacity) &&
                capacity < 18446744073709551616.0,
            "lineage capacity must be a positive integer");
    return static_cast<std::uint64_t>(capacity);
}

}  // namespace

std::vector<CounterfactualReadout> lowerCounterfactualReadouts(const RuntimeTopology& topology,
                                                               const std::vector<RouteRecord>& routes) {
    std::vector<CounterfactualReadout> readouts;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "counterfactual_readout")) {
        readouts.push_back(lowerReadout(*declaration, topology, routes, readouts));
    }
    return readouts;
}

std::vector<TemporalBank> lowerTemporalBanks(const RuntimeTopology& topology,
                                             const std::vector<RouteRecord>& routes) {
    std::vector<TemporalBank> banks;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "temporal_bank")) {
        banks.push_back(lowerBank(*declaration, routes, banks));
    }
    return banks;
}

// Appends one precision and one confidence object per bank, in bank order, so the position in both
// lists follows the position in temporalBanks if they start out empty. A second call would append
// another set.
void attachBankHomeostasis(JorvArtifactRuntime& artifact) {
    for (TemporalBank& bank : artifact.temporalBanks) {
        // Looked up inside the loop, so an artifact without banks needs no prediction subsystem.
        Jorv::ErrorChannelSet* channels = artifact.runtime->errorChannels();
        require(channels != nullptr, "temporal_bank precision requires a prediction subsystem");
        // Holds one group per entry, in entry order, each with a single channel index: entries on
        // channels 4 and 7 give {{4}, {7}}. It is moved into the homeostasis object, so each bank
        // builds its own.
        std::vector<std::vector<std::size_t>> groups;
        for (TemporalBankEntry& entry : bank.entries) {
            const std::optional<std::size_t> index =
                artifact.runtime->findPredictionChannel(entry.errorChannel);
            require(index.has_value(), "temporal_bank entry references an unknown error channel");
            entry.channelIndex = *index;
            groups.push_back({*index});
        }
        artifact.routePrecision.push_back(
            std::make_unique<Jorv::RoutePrecisionHomeostasis>(*channels, std::move(groups), bank.precision));
        artifact.confidence.push_back(std::make_unique<Jorv::ConfidenceHomeostasis>(bank.confidence));
    }
}

void attachLineage(const RuntimeTopology& topology, const std::vector<RouteRecord>& routes,
                   JorvArtifactRuntime& artifact) {
    const std::vector<const RuntimeConfigBlock*> declared = declarationsOfKind(topology, "lineage");
    if (declared.empty()) {
        return;
    }
    const RuntimeConfigBlock& declaration = *declared.front();
    // An explicit false is refused rather than read as absence; a run without the observer leaves
    // the declaration out.
    require(readBoolField(declaration, "enabled", true),
            "a declared lineage observer must be enabled or omitted");
    require(!routes.empty(), "lineage observer needs at least one route");
    // The artifact has to keep this object in place for as long as the runtime may call it,
    // because the runtime receives only the pointer.
    artifact.lineage = std::make_unique<Jorv::CausalLineageObserver>(
        lineageCapacity(readNumberField(declaration, "capacity", 65536.0)));
    artifact.runtime->setSpikeObserver(artifact.lineage.get());
    artifact.runtime->wireWindowHooks();
}

}  // namespace Trelvik::Core::Orchestration
