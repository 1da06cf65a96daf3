#pragma once
// The lowered form of one network: flat neuron and synapse lists plus the records that remember which
// of them belong to controller instances, construct instances and low-rank adapters, the network's
// growth settings and polarization controls, and the program's runtime-2 blocks as configuration trees.
//
// Everything is a plain value and refers to neurons and edges only by their signed 32-bit positions in
// `neurons` and `edges`, so a finished record can be moved anywhere whole. The TopologyBuilder creates
// and fills one record; its caller owns it afterwards.
//
// Only the source, target and weight differ between the edges of one connection; everything else an
// edge has (delay, learning, gate, owner, synapse type) sits once in the record's `edgeSettings`, and
// its four texts once in `edgeTexts`, so a connection of millions of edges stores them once.
// `settingsOf` and `edgeText` read them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Trelvik::Core::Quelna {

// Positions are signed 32-bit, so a topology never holds more neurons or edges than these; the builder
// refuses to grow past them.
inline constexpr std::int64_t kMaxTopologyNeurons = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kMaxTopologyEdges = std::numeric_limits<std::int32_t>::max();

// Position of a text in RuntimeTopology::edgeTexts; 0 is always the empty text.
using EdgeTextId = std::int32_t;

struct TopologyNeuron {
    std::string type;  // the neuron declaration; "_low_rank_linear" for adapter bottleneck neurons
    std::string name;  // qualified group name + "[" + position in the group + "]", e.g. sensor.input[3]
    double leak = 0.0;
    double bias = 0.0;
    double gain = 1.0;
    std::int32_t unit = 0;  // the top-level instance the neuron belongs to
    double alpha = 0.0;     // polarize values of the module that created the neuron
    double eta = 0.15;
    double mu = 0.0;
    std::int32_t stochastic = 0;  // 1 for the supported stochastic firing form
    double threshold = 0.0;
    double inverseTemp = 1.0;
    double activation = 1.0;  // the on-fire activation constant
    std::int32_t hidden = 0;  // 1 for adapter bottleneck neurons
};

// What every edge of one connection (or one projection of an adapter) shares, held once in
// RuntimeTopology::edgeSettings and named by position from each edge.
struct EdgeSettings {
    std::int32_t delay = 0;
    EdgeTextId plasticity = 0;          // the connection's plasticity name; "chl" on adapter edges
    std::int32_t weightModulator = -1;  // neuromodulator index scaling the weight
    std::int32_t learningKind = 0;      // LearningKind code
    double learningRate = 0.0;
    std::int32_t learningModulator = -1;
    std::int32_t gate = -1;     // first neuron of the gating group
    EdgeTextId owner = 0;       // controller instance or adapter of a learning edge; empty otherwise
    float adapterScale = 0.0F;  // alpha / rank on adapter up-projections
    EdgeTextId adapter = 0;     // adapter name on adapter edges
    EdgeTextId synapse = 0;     // the connection's synapse type name

    bool operator==(const EdgeSettings&) const = default;
};

// Position of an entry in RuntimeTopology::edgeSettings; 0 is always the default settings.
using EdgeSettingsId = std::int32_t;

// Only what differs between the edges of one connection: a network of millions of edges spends its
// memory here, so the shared rest stays in the edge's settings.
struct TopologyEdge {
    std::int32_t source = 0;
    std::int32_t target = 0;  // never equal to source
    double weight = 0.0;
    EdgeSettingsId settings = 0;
};

// base + gain x level of neuromodulator `modulator`; `base` alone when `modulator` is -1.
struct ModulatedRate {
    double base = 0.0;
    double gain = 0.0;
    std::int32_t modulator = -1;
};

struct GrowthConfig {
    bool enabled = false;
    float pruneThreshold = 0.01F;
    float growThreshold = 0.3F;
    float growWeight = 0.05F;
    ModulatedRate growRate{0.02, 0.0, -1};
    ModulatedRate pruneRate{};
    bool adjacentLayersOnly = false;
    bool sensoryProtected = false;
    std::int32_t maxSynapses = 0;
};

struct TopologyController {
    std::string type;
    std::string instance;
    std::vector<std::int32_t> ownNeurons;      // neurons of the instance's undotted names, name order
    std::vector<std::int32_t> controlNeurons;  // of its control ports, each once, first-seen order
    std::vector<std::vector<std::int32_t>> selectGroups;  // one list per select port
    std::vector<std::int32_t> selectActive;               // topK, or the port's size without one
    std::vector<std::int32_t> ownedEdges;                 // edges whose owner is this instance
};

struct TopologyConstruct {
    std::string type;
    std::string instance;
    std::vector<std::int32_t> neurons;  // created while the instance was built, ascending
    std::vector<std::int32_t> edges;
};

struct TopologyAdapter {
    std::string name;
    std::int32_t rank = 0;
    float alpha = 1.0F;
    std::vector<std::int32_t> bottleneck;
    std::vector<std::int32_t> edges;  // down-projection first
};

struct PolarizationControl {
    std::uint32_t unit = 0;  // shared by all target neurons
    std::int32_t sourceFirst = 0;
    std::int32_t sourceSecond = 0;  // sourceFirst + 1
    float amount = 0.0F;            // in 0..1
};

// A runtime-2 field copied from the syntax tree, children converted the same way.
struct RuntimeConfigField {
    std::string name;
    std::vector<std::string> values;
    std::vector<RuntimeConfigField> children;
    std::int32_t line = 0;
};

struct RuntimeConfigBlock {
    std::string kind;  // the runtime-2 kind, or "plasticity" / "neuron"
    std::string name;
    std::vector<RuntimeConfigField> fields;
    std::int32_t line = 0;
};

struct RuntimeTopology {
    std::vector<TopologyNeuron> neurons;  // creation order; a group's neurons are consecutive
    std::vector<TopologyEdge> edges;      // creation order
    GrowthConfig growth;
    std::uint32_t unitCount = 0;  // top-level instances of the network
    std::vector<TopologyController> controllers;
    std::vector<TopologyConstruct> constructs;
    std::vector<TopologyAdapter> adapters;
    std::vector<PolarizationControl> polarizationControls;
    std::vector<RuntimeConfigBlock> runtimeConstructs;  // runtime-2 constructs, then plasticity blocks
    std::vector<RuntimeConfigBlock> neuronConfigs;
    std::vector<std::string> edgeTexts{std::string()};  // distinct edge texts, first use order
    std::vector<EdgeSettings> edgeSettings{EdgeSettings{}};  // 0 holds the defaults

    // The text an edge refers to; `id` must come from this record's edges.
    [[nodiscard]] const std::string& edgeText(EdgeTextId id) const {
        return edgeTexts[static_cast<std::size_t>(id)];
    }

    // The shared settings of an edge; the edge must belong to this record.
    [[nodiscard]] const EdgeSettings& settingsOf(const TopologyEdge& edge) const {
        return edgeSettings[static_cast<std::size_t>(edge.settings)];
    }
};

// Neurons [first, first + count) of a topology: what a name of a scope stands for while building.
struct GroupRange {
    std::int32_t first = 0;
    std::int32_t count = 0;
};

}  // namespace Trelvik::Core::Quelna
