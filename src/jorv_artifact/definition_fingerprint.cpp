/*
 * Walks a topology once in a fixed order and hands each piece of its canonical text to a sink. The
 * public functions differ only in that sink: one folds the piece into a running hash, the other
 * appends it to a string. Both go through writeDefinition, so text and fingerprint cannot drift
 * apart. Changing the order or a separator here changes the fingerprint of networks that did not
 * change themselves.
 */
#include "jorv_artifact/definition_fingerprint.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include "jorv_artifact/fixed_decimal_text.hpp"
#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;
using Quelna::RuntimeTopology;

template <typename Sink>
void writeWeight(Sink& sink, double weight) {
    // The piece handed over points into this local buffer, so a sink must use or copy it before
    // returning.
    char buffer[kFixedDecimalTextBytes];
    sink(writeFixedSixDecimals(weight, buffer));
}

template <typename Sink>
void writeInteger(Sink& sink, std::int32_t value) {
    // Sixteen characters always suffice: the longest value, -2147483648, takes 11, so the
    // conversion cannot run out of room and its error code needs no test.
    std::array<char, 16> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

template <typename Sink>
void writeFields(Sink& sink, const std::vector<RuntimeConfigField>& fields) {
    for (const RuntimeConfigField& field : fields) {
        sink(field.name);
        sink("=");
        for (const std::string& value : field.values) {
            sink(value);
            sink(",");
        }
        // Children go in before the field's own closing ";", so a nested field changes the text
        // differently from a sibling that follows.
        writeFields(sink, field.children);
        sink(";");
    }
}

template <typename Sink>
void writeDeclarations(Sink& sink, const std::vector<RuntimeConfigBlock>& declarations) {
    for (const RuntimeConfigBlock& declaration : declarations) {
        sink(declaration.kind);
        sink(":");
        sink(declaration.name);
        sink("{");
        writeFields(sink, declaration.fields);
        sink("}");
    }
}

template <typename Sink>
void writeDefinition(Sink& sink, const RuntimeTopology& topology) {
    for (const Quelna::TopologyNeuron& neuron : topology.neurons) {
        sink("N:");
        sink(neuron.type);
        sink(":");
        sink(neuron.name);
        sink(";");
    }
    for (const Quelna::TopologyEdge& edge : topology.edges) {
        sink("E:");
        writeInteger(sink, edge.source);
        sink(":");
        writeInteger(sink, edge.target);
        sink(":");
        writeWeight(sink, edge.weight);
        sink(":");
        sink(topology.edgeText(topology.settingsOf(edge).synapse));
        sink(";");
    }
    writeDeclarations(sink, topology.runtimeConstructs);
    writeDeclarations(sink, topology.neuronConfigs);
}

}  // namespace

std::uint64_t definitionFingerprint(const RuntimeTopology& topology) {
    std::uint64_t hash = kStableHashBasis;
    // Hashing piece by piece works because the result depends only on the joined bytes, not on
    // where they were cut.
    auto sink = [&hash](std::string_view piece) { hash = stableHash64Continue(hash, piece); };
    writeDefinition(sink, topology);
    return hash;
}

std::string canonicalDefinitionText(const RuntimeTopology& topology) {
    std::string text;
    auto sink = [&text](std::string_view piece) { text += piece; };
    writeDefinition(sink, topology);
    return text;
}

}  // namespace Trelvik::Core::Orchestration
