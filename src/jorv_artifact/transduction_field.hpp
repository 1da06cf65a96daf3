#pragma once
// How a multidimensional input quantity is laid out over JORV input channels: named axes span a grid of
// elements (row-major, the last axis fastest), neighbour edges join elements, and population bindings
// hand consecutive element ranges to the modality channels that carry them into the network.
//
// A description is a plain value. Validation reads it and never changes it; it needs memory in
// proportion to the axes, neighbours and bindings written, never to the element count, so a field of
// 2^60 elements is checked as cheaply as one of four.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Trelvik::Core::Runtime {

struct InvalidTransductionField : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

enum class AxisTopology : std::uint8_t {
    Point = 0,  // a single element
    Ordered = 1,
    Categorical = 2,
};

struct TransductionAxis {
    std::string name;
    std::string unit;
    std::uint64_t size = 0;
    AxisTopology topology = AxisTopology::Point;
    bool periodic = false;  // only an ordered axis may wrap around
};

struct FieldPopulationBinding {
    std::string channel;  // a modality channel name, unique within the field
    std::string population;
    std::uint64_t offset = 0;  // first element
    std::uint64_t count = 0;
};

using FieldNeighbor = std::pair<std::uint64_t, std::uint64_t>;

struct TransductionFieldDescription {
    std::uint32_t schema = 1;
    std::vector<TransductionAxis> axes;  // declaration order; the first varies slowest
    std::vector<FieldNeighbor> neighbors;  // undirected: (a, b) and (b, a) are one edge
    std::vector<FieldPopulationBinding> bindings;
    std::int64_t history = 0;  // ns
    bool stateful = false;
    std::int64_t validFrom = 0;  // ns
    std::optional<std::int64_t> validUntil;
    std::string source;
    std::string transform;
    std::string version;
};

// The product of the axis sizes, 1 without axes. Throws InvalidTransductionField "field element count
// is invalid or overflows" for a zero size or a product beyond 2^64 - 1.
std::uint64_t fieldElementCount(const TransductionFieldDescription& description);

// Each pair ordered (smaller first), then all sorted ascending; duplicates stay.
std::vector<FieldNeighbor> normalizeNeighbors(std::vector<FieldNeighbor> neighbors);

// Returns when the description is sound; otherwise throws InvalidTransductionField naming the first
// rule it breaks, checked in this order: schema, axes, neighbour edges, bindings and their coverage,
// history, validity interval, provenance.
void validateTransductionField(const TransductionFieldDescription& description);

}  // namespace Trelvik::Core::Runtime
