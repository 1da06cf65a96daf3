/*
 * Builds the evidence text by appending to one growing string: the graph hash first, then a record
 * per engine, then one per adapter. Both record kinds share the helpers for ports and evidence
 * maps, and the hash is taken over the finished text. Any change to a separator, a tag or the
 * order of appends therefore changes the hash of an unchanged system.
 */
#include "orchestration/capability_evidence.hpp"

#include <string_view>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Enumerators appear as their numbers, so renumbering an enum changes the text even when its names
// stay the same.
template <typename Enum>
std::string code(Enum value) {
    return std::to_string(static_cast<unsigned>(value));
}

std::string flag(bool value) {
    return value ? "1" : "0";
}

void appendEvidence(std::string& text, const ProbeEvidence& evidence) {
    text += code(evidence.status) + ":" + evidence.provider + ":" + std::to_string(evidence.version) + ":" +
            evidence.detail;
}

// A port with id "in", direction 0, schema "s", dtype 1, clock 2, shape {2, 3} and no embedding
// gives "in:0:s:1:2[2,3,];embedding=-;". Each dimension keeps its trailing comma, and an empty
// shape gives "[]".
void appendPort(std::string& text, const PortSpec& port) {
    text += port.id + ":" + code(port.direction) + ":" + port.schema + ":" + code(port.dtype) + ":" +
            code(port.clock) + "[";
    for (const std::uint64_t dimension : port.shape) {
        text += std::to_string(dimension) + ",";
    }
    text += "];embedding=";
    text += port.embedding ? port.embedding->id : "-";
    text += ";";
}

void appendEvidenceMap(std::string& text, std::string_view tag,
                       const std::map<std::string, ProbeEvidence>& entries) {
    // The map iterates in key order, so the order in which evidence was inserted does not reach
    // the text. An empty map adds nothing.
    for (const auto& [name, evidence] : entries) {
        text += tag;
        text += name + "=";
        appendEvidence(text, evidence);
        text += ";";
    }
}

void appendEngine(std::string& text, const EngineResolution& engine) {
    const EngineDescriptor& descriptor = engine.descriptor;
    text += "E:" + engine.spec.id + ":" + descriptor.identity + ":" +
            std::to_string(descriptor.semanticApiVersion) + ":" + code(descriptor.kind) + ":" +
            flag(descriptor.descriptorFlag) + ";";
    // Data types, placements and ports are written in the descriptor's own order, so reordering
    // them there changes the hash.
    for (const DType dtype : descriptor.dtypes) {
        text += "D:" + code(dtype) + ";";
    }
    for (const std::string& placement : descriptor.placements) {
        text += "V:" + placement + ";";
    }
    for (const PortSpec& port : descriptor.ports) {
        appendPort(text, port);
    }
    // Claimed and probed entries have the same form; only the tags tell them apart.
    appendEvidenceMap(text, "C:", descriptor.evidence);
    appendEvidenceMap(text, "R:", engine.resolvedEvidence);
}

void appendAdapter(std::string& text, const AdapterResolution& adapter) {
    const AdapterDescriptor& descriptor = adapter.descriptor;
    text += "A:" + adapter.spec.id + ":" + descriptor.identity + ":" +
            std::to_string(descriptor.semanticApiVersion) + ":" + code(descriptor.kind) + ":" +
            flag(descriptor.descriptorFlag) + ":" + code(descriptor.descriptorCode) + ";";
    for (const PortSpec& port : descriptor.ports) {
        appendPort(text, port);
    }
    appendEvidenceMap(text, "C:", descriptor.evidence);
    appendEvidenceMap(text, "R:", adapter.resolvedEvidence);
}

}  // namespace

std::string capabilityEvidenceText(const ResolvedSystem& resolved) {
    // The graph hash leaves out source locations, so moving a declaration within its source does
    // not alter this prefix.
    std::string text = std::to_string(graphHash(resolved.spec)) + ";";
    for (const EngineResolution& engine : resolved.engines) {
        appendEngine(text, engine);
    }
    for (const AdapterResolution& adapter : resolved.adapters) {
        appendAdapter(text, adapter);
    }
    return text;
}

std::uint64_t capabilityEvidenceHash(const ResolvedSystem& resolved) {
    return stableHash64(capabilityEvidenceText(resolved));
}

}  // namespace Trelvik::Core::Orchestration
