/*
 * Turns modality and field declarations into runtime input channels and checked transduction field
 * descriptions. lowerModalities has to run first, because lowerFields compares every population
 * binding with the channels it produced. For a field, lowerField fills one description in steps:
 * axes, neighbour edges, bindings, then timing and provenance, and passes the whole to
 * validateTransductionField at the end. A grid4 neighbourhood is derived from the axes by
 * gridNeighbors after a size check, while an explicit one is read edge by edge. The first failed
 * check throws, so no partial list is returned.
 */
#include "jorv_artifact/modality_lowering.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "jorv_artifact/declaration_walk.hpp"
#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;
using Quelna::RuntimeTopology;
using Runtime::AxisTopology;
using Runtime::FieldNeighbor;
using Runtime::FieldPopulationBinding;
using Runtime::TransductionAxis;
using Runtime::TransductionFieldDescription;

void require(bool holds, const char* message) {
    if (!holds) {
        throw std::invalid_argument(message);
    }
}

// The size is read as a double and must be whole and at least 1: 3.0 passes, 2.5 fails the floor
// test, and an absent size falls back to 0 and is refused. gridNeighbors divides by these sizes,
// so a zero must not get through.
std::uint64_t axisSize(const RuntimeConfigField& axis) {
    constexpr double kTwoPow64 = 18446744073709551616.0;
    const double size = readNestedNumber(axis, "size", 0.0);
    // 2^64 itself is excluded because converting a double that large to a 64-bit unsigned integer
    // is undefined behaviour.
    require(std::isfinite(size) && size >= 1.0 && size == std::floor(size) && size < kTwoPow64,
            "field axis size must be a positive integer");
    return static_cast<std::uint64_t>(size);
}

AxisTopology axisTopology(const std::string& text) {
    if (text == "point") {
        return AxisTopology::Point;
    }
    if (text == "ordered") {
        return AxisTopology::Ordered;
    }
    require(text == "categorical", "field axis topology must be point, ordered or categorical");
    return AxisTopology::Categorical;
}

TransductionAxis readAxis(const RuntimeConfigField& field) {
    const std::vector<std::string_view> label = valueTokens(field);
    // The axis name is the first value token, so front() below needs at least one.
    require(!label.empty(), "field axis needs a name");
    TransductionAxis axis;
    axis.name = std::string(label.front());
    axis.unit = readNestedText(field, "unit", "");
    axis.size = axisSize(field);
    axis.topology = axisTopology(readNestedText(field, "topology", ""));
    axis.periodic = readNestedBool(field, "periodic", false);
    return axis;
}

// A sound field is covered by its bindings, and each binding covers at most every node of the topology,
// so more elements than that can never pass the description check: refusing them first keeps grid4 from
// enumerating a field of astronomically many elements.
void checkGridBound(const TransductionFieldDescription& description, const RuntimeConfigBlock& declaration,
                    const RuntimeTopology& topology) {
    const std::uint64_t elements = Runtime::fieldElementCount(description);
    const std::uint64_t bindings = fieldsNamed(declaration, "binding").size();
    const std::uint64_t nodes = topology.neurons.size();
    // Compares elements with bindings * nodes by division, so the product cannot overflow, and
    // tests for zero first to keep the divisor valid. With 3 bindings and 3 nodes at most 9
    // elements can be covered: for 10, 10 / 3 equals 3 and the remainder 1 refuses the field,
    // while 9 leaves no remainder and passes.
    if (bindings == 0 || elements / bindings > nodes || (elements / bindings == nodes && elements % bindings != 0)) {
        throw Runtime::InvalidTransductionField("population bindings do not cover the field");
    }
}

FieldPopulationBinding readBinding(const RuntimeConfigField& field, const RuntimeTopology& topology,
                                   const std::vector<Jorv::InputChannel>& channels) {
    FieldPopulationBinding binding;
    binding.channel = readNestedText(field, "channel", "");
    binding.population = readNestedReference(field, "population", "");
    binding.offset = readNestedInteger(field, "offset", 0.0);
    binding.count = readNestedInteger(field, "count", 0.0);
    const std::vector<Jorv::NodeId> nodes = resolvePopulation(binding.population, topology);
    require(nodes.size() == binding.count, "field binding population width does not match element count");
    const auto channel = std::find_if(channels.begin(), channels.end(),
                                      [&](const Jorv::InputChannel& c) { return c.name == binding.channel; });
    // The node lists are compared id by id, not by reference text. Both come from
    // resolvePopulation in ascending order, so equal populations give equal vectors. An empty
    // population declared with count 0 passes the width test above but stops here, since
    // lowerModalities refuses a channel without targets.
    require(channel != channels.end() && channel->targets == nodes,
            "field binding does not match a declared modality channel and population");
    return binding;
}

// Provenance is optional: without the field the three texts keep the values the description was
// created with.
void readProvenance(const RuntimeConfigBlock& declaration, TransductionFieldDescription& description) {
    const RuntimeConfigField* provenance = findField(declaration, "provenance");
    if (!provenance) {
        return;
    }
    description.source = readNestedText(*provenance, "source", "");
    description.transform = readNestedText(*provenance, "transform", "");
    description.version = readNestedText(*provenance, "version", "");
}

TransductionFieldDescription lowerField(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                                        const std::vector<Jorv::InputChannel>& channels) {
    TransductionFieldDescription description;
    for (const RuntimeConfigField* axis : fieldsNamed(declaration, "axis")) {
        description.axes.push_back(readAxis(*axis));
    }
    const std::string neighborhood = readTextField(declaration, "neighborhood", "");
    require(neighborhood == "grid4" || neighborhood == "explicit" || neighborhood == "none",
            "field neighborhood must be grid4, explicit or none");
    if (neighborhood == "grid4") {
        // The axes must already be read at this point, since the bound and the edges are both
        // derived from them.
        checkGridBound(description, declaration, topology);
        description.neighbors = gridNeighbors(description.axes);
    }
    for (const RuntimeConfigField* neighbor : fieldsNamed(declaration, "neighbor")) {
        // The test sits inside the loop, so grid4 and none are refused only when a neighbor field
        // is present.
        require(neighborhood == "explicit", "field neighbor edges require neighborhood explicit");
        description.neighbors.emplace_back(readNestedInteger(*neighbor, "first", 0.0),
                                           readNestedInteger(*neighbor, "second", 0.0));
    }
    for (const RuntimeConfigField* binding : fieldsNamed(declaration, "binding")) {
        description.bindings.push_back(readBinding(*binding, topology, channels));
    }
    description.history = readDurationField(declaration, "history", 0);
    description.stateful = readBoolField(declaration, "stateful", false);
    description.validFrom = readDurationField(declaration, "valid_from", 0);
    // Presence is tested first so that an absent valid_until leaves validUntil as it was
    // initialised instead of storing the fallback 0.
    if (findField(declaration, "valid_until")) {
        description.validUntil = readDurationField(declaration, "valid_until", 0);
    }
    readProvenance(declaration, description);
    Runtime::validateTransductionField(description);
    return description;
}

}  // namespace

std::vector<Jorv::InputChannel> lowerModalities(const RuntimeTopology& topology) {
    std::vector<Jorv::InputChannel> channels;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "modality")) {
        Jorv::InputChannel channel;
        channel.name = declaration->name;
        channel.delay = readDurationField(*declaration, "delay", 0);
        channel.gain = readNumberField(*declaration, "gain", 1.0);
        const std::string target = readReferenceField(*declaration, "target", "");
        channel.targets = resolvePopulation(target, topology);
        if (channel.targets.empty()) {
            throw std::invalid_argument("modality '" + declaration->name + "' has no local target '" + target + "'");
        }
        channels.push_back(std::move(channel));
    }
    return channels;
}

std::vector<TransductionFieldDescription> lowerFields(const RuntimeTopology& topology,
                                                      const std::vector<Jorv::InputChannel>& channels) {
    std::vector<TransductionFieldDescription> fields;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "field")) {
        fields.push_back(lowerField(*declaration, topology, channels));
    }
    return fields;
}

// Elements are numbered with the last axis varying fastest. Sizes 2 and 3 give count 6 and strides
// 3 and 1, so element 4 has coordinates (1, 1). Every size must be at least 1, as the stride is
// divided by it. An empty axis list gives one element and no edges.
std::vector<FieldNeighbor> gridNeighbors(const std::vector<TransductionAxis>& axes) {
    std::uint64_t count = 1;
    for (const TransductionAxis& axis : axes) {
        count *= axis.size;
    }
    std::vector<FieldNeighbor> edges;
    std::uint64_t stride = count;
    for (const TransductionAxis& axis : axes) {
        // Done before the topology test, because a point or categorical axis still takes part in
        // the numbering even though it adds no edges.
        stride /= axis.size;
        if (axis.topology != AxisTopology::Ordered) {
            continue;
        }
        const std::uint64_t n = axis.size;
        for (std::uint64_t e = 0; e < count; ++e) {
            const std::uint64_t c = (e / stride) % n;
            if (c + 1 < n) {
                edges.emplace_back(e, e + stride);
            } else if (axis.periodic && n > 2) {
                // On a periodic last axis of size 3 with stride 1, element 5 has coordinate 2 and
                // links back to 5 - 1 * 2 = 3. Size 2 is left out because the wrap would join a
                // pair the successor edge already links, and size 1 would link an element to
                // itself.
                edges.emplace_back(e, e - stride * (n - 1));
            }
        }
    }
    return edges;
}

}  // namespace Trelvik::Core::Orchestration
