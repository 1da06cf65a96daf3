/*
 * Turns topology edges into synapses in one pass and then builds the graph from them. Room for the
 * families is reserved first; each edge then looks up its type, which is read from its declaration
 * on first use and cached, and gets its delay, polarity and weight with the sweep overrides
 * applied. A typed edge also enters its position in its type's family. The result is handed by
 * value to the graph builder, which moves the synapses and the families out of it.
 */
#include "jorv_artifact/synapse_lowering.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/scaled_duration.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeTopology;
using Quelna::TopologyEdge;

// What a `synapse` declaration says, read once per type rather than once per edge.
struct SynapseType {
    std::string name;
    // Empty when the declaration gives no delay; each edge then keeps the delay of its own
    // settings.
    std::optional<std::int64_t> delay;
    std::optional<std::int64_t> minDelay;
    bool inhibitory = false;
    bool recurrent = false;                       // named in the recurrent_gain override's types
    std::vector<Jorv::EdgeId>* family = nullptr;  // into the lowering's families, whose nodes stay put
};

// Called once per type that an edge uses, so a declaration that no edge names is never read or
// refused here.
SynapseType readSynapseType(const RuntimeTopology& topology, const std::string& name,
                            const SweepOverrides& overrides) {
    const RuntimeConfigBlock* declaration = findDeclaration(topology, "synapse", name);
    if (!declaration) {
        throw std::invalid_argument("unknown JORV synapse type '" + name + "'");
    }
    SynapseType type;
    type.name = name;
    // Presence is asked before reading, so an absent field stays empty and is not mistaken for a
    // declared delay of 0.
    if (findField(*declaration, "delay")) {
        type.delay = readDurationField(*declaration, "delay", 0);
    }
    if (findField(*declaration, "min_delay")) {
        type.minDelay = readDurationField(*declaration, "min_delay", 0);
    }
    // Any text other than exactly "inhibitory", a missing field included, leaves the type not
    // inhibitory.
    type.inhibitory = readTextField(*declaration, "polarity", "") == "inhibitory";
    const std::vector<std::string>& recurrent = overrides.recurrent_types;
    type.recurrent = std::find(recurrent.begin(), recurrent.end(), name) != recurrent.end();
    return type;
}

std::int64_t scaledDelay(std::int64_t delay, const SweepOverrides& overrides) {
    return overrides.delay_scale ? scaleDuration(delay, *overrides.delay_scale) : delay;
}

// Good for one run: run() moves the result out. It keeps references to the topology and the
// overrides, which must outlive it.
class SynapseLowering {
public:
    SynapseLowering(const RuntimeTopology& topology, const SweepOverrides& overrides)
        : topology_(topology), overrides_(overrides) {}

    LoweredSynapses run() {
        if (topology_.edges.empty()) {
            throw std::invalid_argument("JORV topology needs at least one delayed synapse");
        }
        lowered_.synapses.reserve(topology_.edges.size());
        reserveFamilies();
        for (const TopologyEdge& edge : topology_.edges) {
            lowerEdge(edge);
        }
        return std::move(lowered_);
    }

private:
    // Each family's whole room at once: grown edge by edge, a family of most of the edges would be copied
    // at every doubling, and each larger copy would touch fresh pages. Counting reads only the edges'
    // settings; the types themselves are read, and refused, where the first edge asks for them.
    void reserveFamilies() {
        // Indexed by an edge's settings number, so every edge must refer to an existing settings
        // record.
        std::vector<std::size_t> uses(topology_.edgeSettings.size());
        for (const TopologyEdge& edge : topology_.edges) {
            ++uses[static_cast<std::size_t>(edge.settings)];
        }
        // Several settings records may name the same type, so their uses are added up: records
        // with 3 and 5 edges of one type reserve 8.
        std::map<Quelna::EdgeTextId, std::size_t> perType;
        for (std::size_t settings = 0; settings < uses.size(); ++settings) {
            const Quelna::EdgeTextId synapse = topology_.edgeSettings[settings].synapse;
            // Skipping unused records matters beyond the memory: the subscript below creates the
            // family, and a type without edges would otherwise become an empty edge group.
            if (uses[settings] != 0 && !topology_.edgeText(synapse).empty()) {
                perType[synapse] += uses[settings];
            }
        }
        for (const auto& [synapse, count] : perType) {
            lowered_.families[topology_.edgeText(synapse)].reserve(count);
        }
    }

    // The edges of one connection come one after another and share its type: the last one found is
    // asked first.
    SynapseType* typeOf(Quelna::EdgeTextId synapse) {
        // The null test keeps the initial lastId_ of 0 from passing for a lookup already made.
        // After an untyped edge last_ is null too, and the next edge goes through findType again.
        if (last_ != nullptr && synapse == lastId_) {
            return last_;
        }
        last_ = findType(synapse);
        lastId_ = synapse;
        return last_;
    }

    // Returns null for an empty type name, which marks an untyped edge. The returned pointer stays
    // valid while further types are added, because a std::map does not move its nodes; last_
    // relies on this.
    SynapseType* findType(Quelna::EdgeTextId synapse) {
        const std::string& name = topology_.edgeText(synapse);
        if (name.empty()) {
            return nullptr;
        }
        const auto cached = types_.find(synapse);
        if (cached != types_.end()) {
            return &cached->second;
        }
        SynapseType& type = types_.emplace(synapse, readSynapseType(topology_, name, overrides_)).first->second;
        type.family = &lowered_.families[name];
        return &type;
    }

    // Must run in edge order, since the position in the synapse list becomes the EdgeId.
    void lowerEdge(const TopologyEdge& edge) {
        Jorv::Synapse synapse;
        synapse.source = static_cast<Jorv::NodeId>(static_cast<std::int64_t>(edge.source));
        synapse.target = static_cast<Jorv::NodeId>(static_cast<std::int64_t>(edge.target));
        const Quelna::EdgeSettings& settings = topology_.settingsOf(edge);
        synapse.learningKind = static_cast<std::uint32_t>(settings.learningKind);
        // The stored weight is a magnitude; the sign survives only as the inhibitory flag, and
        // only for an untyped edge. A typed edge with a negative weight follows its type's
        // polarity.
        double magnitude = std::fabs(edge.weight);
        SynapseType* type = typeOf(settings.synapse);
        if (type) {
            const std::int64_t declared = type->delay.value_or(settings.delay);
            synapse.delay = scaledDelay(declared, overrides_);
            // Without a declared minimum the delay is its own minimum, so the check below only
            // demands that it be positive. Both values go through the same scaling. Unscaled, a
            // delay of 5 with a minimum of 2 passes and records 2, while a minimum of 6 throws.
            const std::int64_t minimum = scaledDelay(type->minDelay.value_or(declared), overrides_);
            // Also reached without a delay_scale, when the declared values themselves break the
            // rule.
            if (minimum <= 0 || synapse.delay < minimum) {
                throw std::invalid_argument("delay_scale violates the declared positive minimum delay");
            }
            // The first typed edge finds the optional empty and enters its own minimum; later ones
            // can only lower it.
            lowered_.declaredMinDelay = std::min(lowered_.declaredMinDelay.value_or(minimum), minimum);
            synapse.inhibitory = type->inhibitory;
            if (type->recurrent && overrides_.recurrent_gain) {
                magnitude *= *overrides_.recurrent_gain;
            }
        } else {
            // No minimum is checked or recorded for an untyped edge. A weight of 0 is not
            // inhibitory.
            synapse.delay = scaledDelay(settings.delay, overrides_);
            synapse.inhibitory = edge.weight < 0.0;
        }
        // Applies to typed and untyped edges and on top of the recurrent gain: an inhibitory
        // recurrent edge of weight -0.5 with gains 2 and 3 ends at 3.0.
        if (synapse.inhibitory && overrides_.inhibitory_gain) {
            magnitude *= *overrides_.inhibitory_gain;
        }
        // The gains are multiplied in double and narrowed once, so rounding to float happens a
        // single time.
        synapse.weight = static_cast<float>(magnitude);
        if (type) {
            // The size before the append is the index this synapse is about to get, so this must
            // come before the push_back below.
            type->family->push_back(lowered_.synapses.size());
        }
        lowered_.synapses.push_back(synapse);
    }

    const RuntimeTopology& topology_;
    const SweepOverrides& overrides_;
    std::map<Quelna::EdgeTextId, SynapseType> types_;
    SynapseType* last_ = nullptr;  // found for lastId_, in types_
    Quelna::EdgeTextId lastId_ = 0;
    LoweredSynapses lowered_;
};

}  // namespace

LoweredSynapses lowerSynapses(const RuntimeTopology& topology, const SweepOverrides& overrides) {
    return SynapseLowering(topology, overrides).run();
}

// The synapses go in first because the groups refer to them by position. Moving them out leaves
// the families intact for the loop, which then moves each member list in turn.
Jorv::SynapseGraph buildSynapseGraph(std::uint64_t nodeCount, LoweredSynapses lowered) {
    Jorv::SynapseGraph graph(nodeCount, std::move(lowered.synapses), lowered.declaredMinDelay);
    for (auto& [name, members] : lowered.families) {
        graph.addEdgeGroup(name, std::move(members));
    }
    return graph;
}

}  // namespace Trelvik::Core::Orchestration
