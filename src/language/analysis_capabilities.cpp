// The capability requirements, the version pragmas of the language surfaces, the reserved names of
// prediction blocks and the runtime's support for experiments.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Runtime::RuntimeCapability;

// Pairs the spelling used in source text with the enum value, whose number serves as the bit
// position in the runtime's capability mask.
struct AcceptedCapability {
    std::string_view name;
    RuntimeCapability code;
};

// The capabilities a requirement may name; the other names of the runtime's table are unknown here.
constexpr std::array<AcceptedCapability, 13> kAcceptedCapabilities{{
    {"event_driven", RuntimeCapability::EventDriven},
    {"oscillator", RuntimeCapability::Oscillator},
    {"realtime_delay", RuntimeCapability::RealtimeDelay},
    {"stdp", RuntimeCapability::Stdp},
    {"experiment", RuntimeCapability::Experiment},
    {"low_rank_adapter", RuntimeCapability::LowRankAdapter},
    {"prediction", RuntimeCapability::Prediction},
    {"multimodal", RuntimeCapability::Multimodal},
    {"recorder", RuntimeCapability::Recorder},
    {"realtime", RuntimeCapability::Realtime},
    {"relational_field", RuntimeCapability::RelationalField},
    {"virtualized_route", RuntimeCapability::VirtualizedRoute},
    {"clearance_homeostasis", RuntimeCapability::ClearanceHomeostasis},
}};

// Compares names exactly, including case. The optional keeps an unknown name apart from a
// capability whose code is 0, so callers must test for presence and not for a nonzero code.
std::optional<std::uint8_t> acceptedCapabilityCode(std::string_view name) {
    for (const AcceptedCapability& capability : kAcceptedCapabilities) {
        if (capability.name == name) {
            return static_cast<std::uint8_t>(capability.code);
        }
    }
    return std::nullopt;
}

// With mask 5 (binary 101), code 2 gives true and code 1 gives false. The range test must come
// first, because shifting a 64-bit value by 64 or more is undefined.
bool hasCapability(std::uint64_t mask, std::uint8_t code) {
    return code < 64 && ((mask >> code) & 1U) != 0;
}

bool isRuntime3Kind(std::string_view kind) {
    return kind == "transformer" || kind == "rag_collection";
}

bool isLevelizedZavkKind(std::string_view kind) {
    return kind == "zavk_v2" || kind == "retriever";
}

// The flags are independent, and one program can set several of them.
struct SurfaceUse {
    bool runtime2 = false;
    bool runtime3 = false;
    bool levelizedZavk = false;
};

SurfaceUse surfacesUsed(const Program& program) {
    SurfaceUse use;
    for (const NeuronDecl& neuron : program.neurons) {
        use.runtime2 = use.runtime2 || !neuron.fields.empty();
    }
    for (const PlasticityDecl& plasticity : program.plasticities) {
        use.runtime2 = use.runtime2 || !plasticity.fields.empty();
    }
    for (const Runtime2Construct& construct : program.runtimeConstructs) {
        const bool runtime3 = isRuntime3Kind(construct.kind);
        const bool levelized = isLevelizedZavkKind(construct.kind);
        use.runtime3 = use.runtime3 || runtime3;
        use.levelizedZavk = use.levelizedZavk || levelized;
        // Runtime 2 is the remainder: a program with a transformer and a prediction construct uses
        // both runtime 3 and runtime 2.
        use.runtime2 = use.runtime2 || (!runtime3 && !levelized);
    }
    return use;
}

// The finding for one requirement: the first of unknown name, unsupported version, missing capability.
std::optional<std::string> requirementFinding(const CapabilityRequirement& requirement, std::uint64_t mask,
                                              const std::string& kindName) {
    const std::string prefix =
        "radek " + std::to_string(requirement.line) + ": konstrukt '" + requirement.feature + "' pozaduje ";
    const std::optional<std::uint8_t> code = acceptedCapabilityCode(requirement.capability);
    if (!code) {
        return prefix + "neznamou capability '" + requirement.capability + "'";
    }
    // The returned number is used as the one supported version. If it is 1, a requirement for
    // version 2 ends here with a finding, whether or not the runtime has the capability. The
    // comparison is made in signed 64 bits, so a negative version cannot wrap round to a match.
    const std::uint32_t supported = Runtime::isKnownCapability(*code);
    if (requirement.version != static_cast<std::int64_t>(supported)) {
        return prefix + "capability '" + requirement.capability + "' ve verzi " +
               std::to_string(requirement.version) + ", ale podporovana je pouze verze " +
               std::to_string(supported);
    }
    // The mask is consulted last, so this finding means that the name and version are right and
    // only the chosen runtime lacks the capability.
    if (!hasCapability(mask, *code)) {
        return prefix + "capability '" + Runtime::capabilityName(*code) + "', kterou runtime '" + kindName +
               "' nema";
    }
    return std::nullopt;
}

// One finding per surface the program uses without that surface's version pragma.
std::vector<std::string> surfaceFindings(const Program& program) {
    const SurfaceUse surfaces = surfacesUsed(program);
    auto versionIs = [&program](std::string_view required) {
        return program.version && *program.version == required;
    };
    std::vector<std::string> findings;
    if (surfaces.runtime2 && !versionIs("2.0")) {
        findings.emplace_back("jazykovy povrch runtime 2 vyzaduje 'quelna \"2.0\";'");
    }
    if (surfaces.runtime3 && !versionIs("3.0")) {
        findings.emplace_back("jazykovy povrch runtime 3 vyzaduje 'quelna \"3.0\";'");
    }
    if (surfaces.levelizedZavk && !versionIs("0.4")) {
        findings.emplace_back(
            "jazykovy povrch Levelized ZAVK (zavk_levelized, retriever) vyzaduje 'quelna \"0.4\";'");
    }
    return findings;
}

}  // namespace

void SemanticAnalyzer::validateCapabilities() {
    const std::uint64_t mask = Runtime::runtimeCapabilityMask(runtimeKind);
    const std::string kindName = Runtime::runtimeKindName(runtimeKind);
    for (const CapabilityRequirement& requirement : program.requirements) {
        if (std::optional<std::string> finding = requirementFinding(requirement, mask, kindName)) {
            error(std::move(*finding));
        }
    }
    for (std::string& finding : surfaceFindings(program)) {
        error(std::move(finding));
    }
    // Only prediction constructs have reserved names, so the fields of other kinds are passed
    // over.
    for (const Runtime2Construct& construct : program.runtimeConstructs) {
        if (construct.kind != "prediction") {
            continue;
        }
        for (const Runtime2Field& field : construct.fields) {
            checkReservedNames(field);
        }
    }
    // Declaring an experiment needs the capability by itself, even when the program states no
    // requirement for it.
    if (!program.experiments.empty() &&
        !hasCapability(mask, static_cast<std::uint8_t>(RuntimeCapability::Experiment))) {
        error("konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime '" + kindName +
              "' nema");
    }
}

}  // namespace Trelvik::Core::Quelna
