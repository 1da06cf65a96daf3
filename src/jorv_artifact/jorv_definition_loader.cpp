/*
 * Turns the two component byte blocks of one engine into a JorvEngineDefinition, or throws at the
 * first fault. loadJorvDefinition drives the work: it checks the configuration's schema, settles
 * the backend, compiles the declaration into a topology, then fills the capabilities, seed,
 * horizon and port bindings. All steps write into the same definition, and their order matters,
 * because population names in the bindings are looked up in the topology stored there. The helpers
 * in the unnamed namespace each read one piece of the configuration or inspect one piece of the
 * declaration. A throw leaves no half-built definition with the caller of loadJorvDefinition,
 * since it is a local until returned.
 */
#include "jorv_artifact/jorv_definition_loader.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "declaration/lexer.hpp"
#include "jorv_artifact/jorv_engine_config_format.hpp"
#include "jorv_artifact/population_reference.hpp"
#include "language/parser.hpp"
#include "language/semantic_analyzer.hpp"
#include "language/topology_builder.hpp"
#include "orchestration/json_integer.hpp"
#include "runtime/runtime_kind.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Config = JorvEngineConfig;
using nlohmann::json;
using Runtime::RuntimeCapability;

// Shared by the number reader and the later range check, so a fractional seed and a zero seed give
// the same message.
constexpr const char* kSeedOrHorizon = "JORV seed and horizon must be positive";
constexpr const char* kDelayOrGain = "JORV population input has invalid delay or gain";

// The shift is done on a 64-bit one, because a plain int could not reach the upper half of the
// mask. Code 5, for instance, gives 32. Capability codes must stay below 64, where the shift would
// be undefined.
constexpr std::uint64_t bit(RuntimeCapability capability) {
    return std::uint64_t{1} << static_cast<std::uint8_t>(capability);
}

// A whole number in Integer's range, a whole float included; the key's message for anything else.
template <typename Integer>
Integer readWholeNumber(const json& object, const char* key, Integer fallback, const char* message) {
    // An absent key yields the fallback without any check, while a key that is present must
    // convert. With a signed 64-bit Integer, 5.0 reads as 5 and 5.5 throws. Sign limits narrower
    // than the type are left to the caller, as with a delay of -1.
    const auto found = object.find(key);
    if (found == object.end()) {
        return fallback;
    }
    const std::optional<Integer> value = jsonInteger<Integer>(*found, JsonFloat::Whole);
    if (!value) {
        throw std::invalid_argument(message);
    }
    return *value;
}

// Copies the bytes by range rather than as a C string, so the length comes from the component and
// an embedded zero byte does not cut the text short.
std::string textOf(const VerifiedArtifact& component) {
    return std::string(component.bytes.begin(), component.bytes.end());
}

// The one check for neuron groups, shared by the four kinds of declaration that own them. A single
// group with a non-empty file name is enough to refuse the whole program.
void refuseVocabularyFiles(std::span<const Quelna::NeuronGroupDecl> groups) {
    for (const Quelna::NeuronGroupDecl& group : groups) {
        if (!group.vocabFile.empty()) {
            throw std::invalid_argument(
                "JORV artifact declarations must not read an unverified vocab_file; use a fixed count or a "
                "manifest-bound vocabulary");
        }
    }
}

// The manifest binds every file an engine may read; a vocabulary file named inside the declaration
// would be read unverified by the analyzer or the builder, so it is refused before either runs.
void refuseUnverifiedVocabularies(const Quelna::Program& program) {
    // Every list here is walked whether or not the requested network uses it, so an unused module
    // with a vocabulary file also fails the load. A new kind of declaration that can name such a
    // file needs its own loop.
    for (const auto& population : program.populations) {
        refuseVocabularyFiles(population.groups);
    }
    for (const auto& module : program.modules) {
        refuseVocabularyFiles(module.groups);
    }
    for (const auto& construct : program.constructs) {
        refuseVocabularyFiles(construct.groups);
    }
    for (const auto& controller : program.controllers) {
        refuseVocabularyFiles(controller.groups);
    }
    // Network outputs carry the file name directly instead of through groups, hence the separate
    // loop and message.
    for (const auto& network : program.networks) {
        for (const auto& output : network.outputs) {
            if (!output.vocabFile.empty()) {
                throw std::invalid_argument(
                    "JORV artifact declarations must not read an unverified output vocab_file; inline the "
                    "vocabulary or bind it in the artifact manifest");
            }
        }
    }
}

// Searches depth first through nested fields, so the modulator counts at whatever depth it is
// declared. A field without children ends the recursion, as any_of over an empty range is false.
bool hasClearanceModulator(const std::vector<Quelna::RuntimeConfigField>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const Quelna::RuntimeConfigField& field) {
        return field.name == "clearance_modulator" || hasClearanceModulator(field.children);
    });
}

// Maps a declaration kind to the mask bit it asks for. Several kinds may share a bit, as route and
// loop do, which is harmless because the caller combines the results with OR.
std::uint64_t declarationCapability(const std::string& kind) {
    if (kind == "recorder") {
        return bit(RuntimeCapability::Recorder);
    }
    if (kind == "route" || kind == "loop") {
        return bit(RuntimeCapability::VirtualizedRoute);
    }
    if (kind == "homeostasis" || kind == "availability") {
        return bit(RuntimeCapability::ClearanceHomeostasis);
    }
    if (kind == "plasticity") {
        return bit(RuntimeCapability::Stdp);
    }
    if (kind == "oscillator") {
        return bit(RuntimeCapability::Oscillator);
    }
    if (kind == "modality") {
        return bit(RuntimeCapability::Multimodal);
    }
    if (kind == "prediction") {
        return bit(RuntimeCapability::Prediction);
    }
    // Kinds without a capability of their own add nothing to the mask and are not an error.
    return 0;
}

// Reads the object form of an input. The population is mandatory, while delay and gain fall back
// to 0 and 1.0, which leave time and values unchanged.
InputBinding populationInput(const JorvEngineDefinition& definition, const json& value) {
    const auto population = value.find(Config::kPopulationKey);
    if (population == value.end()) {
        throw std::invalid_argument("JORV population input needs a population");
    }
    InputBinding binding;
    binding.nodes = resolvePopulationNodes(definition, population->get<std::string>());
    binding.delayNs = readWholeNumber<std::int64_t>(value, Config::kDelayKey, 0, kDelayOrGain);
    binding.gain = value.value(Config::kGainKey, 1.0);
    // The reader accepts negative whole numbers for a signed type, so the delay's sign is checked
    // here. Zero and negative gains pass; only a non-finite one is refused.
    if (binding.delayNs < 0 || !std::isfinite(binding.gain)) {
        throw std::invalid_argument(kDelayOrGain);
    }
    return binding;
}

// The JSON type selects the form: a string is one channel, an array is a channel list, an object
// is a population. Each branch fills only one of the two vectors, which keeps the rule that
// exactly one is non-empty.
InputBinding inputBinding(const JorvEngineDefinition& definition, const json& value) {
    InputBinding binding;
    if (value.is_string()) {
        binding.channels.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        // Order and repeats are kept, because the position of a name is the input element it
        // belongs to. Sorting or removing duplicates here would shift the elements.
        for (const json& channel : value) {
            binding.channels.push_back(channel.get<std::string>());
        }
    } else if (value.is_object()) {
        binding = populationInput(definition, value);
    } else {
        throw std::invalid_argument("JORV input binding must be channels or a population object");
    }
    // Reached by an empty channel array, since an unresolved population has already thrown.
    if (binding.channels.empty() && binding.nodes.empty()) {
        throw std::invalid_argument("JORV input binding is empty");
    }
    return binding;
}

OutputReadout readoutOf(const json& value) {
    const std::string readout = value.value(Config::kReadoutKey, std::string(Config::kReadoutMembrane));
    if (readout == Config::kReadoutMembrane) {
        return OutputReadout::Membrane;
    }
    if (readout == Config::kReadoutSpikeCount) {
        return OutputReadout::SpikeCount;
    }
    throw std::invalid_argument("JORV output readout must be 'membrane' or 'spike_count'");
}

// Accepts a bare name, an array of names, or an object that adds a readout. The object form only
// redirects `populations` to its inner value, so one piece of code below serves all forms. The
// bare forms keep the membrane readout.
OutputBinding outputBinding(const JorvEngineDefinition& definition, const json& value) {
    OutputBinding binding;
    const json* populations = &value;
    if (value.is_object()) {
        const auto population = value.find(Config::kPopulationKey);
        if (population == value.end()) {
            throw std::invalid_argument("JORV output object needs a population");
        }
        binding.readout = readoutOf(value);
        // Points into the caller's JSON value, which outlives this function, so nothing is copied.
        populations = &*population;
    }
    if (populations->is_string()) {
        binding.nodes = resolvePopulationNodes(definition, populations->get<std::string>());
    } else if (populations->is_array()) {
        for (const json& population : *populations) {
            const std::vector<std::uint64_t> nodes =
                resolvePopulationNodes(definition, population.get<std::string>());
            binding.nodes.insert(binding.nodes.end(), nodes.begin(), nodes.end());
        }
    } else {
        throw std::invalid_argument("JORV output population must be a string or string array");
    }
    // Only an empty array gets here with no nodes, because each name that selects none throws on
    // its own.
    if (binding.nodes.empty()) {
        throw std::invalid_argument("JORV output population array is empty");
    }
    // Populations may overlap, and std::unique drops only neighbouring repeats, so the sort must
    // come first. Populations {3, 5} and {4, 5} join as 3, 5, 4, 5, sort to 3, 4, 5, 5 and end as
    // 3, 4, 5.
    std::sort(binding.nodes.begin(), binding.nodes.end());
    binding.nodes.erase(std::unique(binding.nodes.begin(), binding.nodes.end()), binding.nodes.end());
    return binding;
}

// Records each port twice under one derived name: the mapping leads from port "a" to "port:a", and
// the binding is stored under "port:a". Both entries must use the same name or the binding could
// not be found from the port.
void bindInputs(const json& config, JorvEngineDefinition& definition) {
    const auto inputs = config.find(Config::kInputsKey);
    if (inputs == config.end()) {
        return;
    }
    for (const auto& [port, value] : inputs->items()) {
        InputBinding binding = inputBinding(definition, value);
        const std::string name = std::string(Config::kInputNamePrefix) + port;
        definition.mapping.inputs.emplace(port, name);
        definition.inputs.emplace(name, std::move(binding));
    }
}

// Reads all configured bindings first, then walks the system's connections that leave this engine.
// A configured port that nothing connects to stays in the definition, but a connected port without
// a binding is an error.
void bindOutputs(const SystemSpec& spec, const EngineSpec& engine, const json& config,
                 JorvEngineDefinition& definition) {
    if (const auto outputs = config.find(Config::kOutputsKey); outputs != config.end()) {
        for (const auto& [port, value] : outputs->items()) {
            definition.outputs.emplace(port, outputBinding(definition, value));
        }
    }
    for (const ConnectionSpec& connection : spec.connections) {
        if (connection.from.engine != engine.id) {
            continue;
        }
        if (!definition.outputs.contains(connection.from.port)) {
            throw std::invalid_argument("connected JORV output lacks a population binding: " +
                                        connection.from.port);
        }
        // Adds one entry per connection, not per port: a port feeding two connections has one
        // binding in `outputs` and two entries here. Unlike inputs, outputs are keyed by the bare
        // port id, without a prefix.
        definition.mapping.outputs.push_back(
            RegionBinding{connection.from.port, connection.from.port, connection.id});
    }
}

}  // namespace

// Returns a reference to the component that was found, not a copy, so it must not be used after
// its owner is gone.
const VerifiedArtifact& requireJorvComponent(const VerifiedEngineArtifacts& artifacts,
                                             std::string_view role) {
    const VerifiedArtifact* component = artifacts.findArtifact(role);
    if (component == nullptr) {
        throw std::invalid_argument("JORV artifact is missing component role '" + std::string(role) + "'");
    }
    return *component;
}

// Works in two steps: the backend name picks a canonical value, then a compact finalization
// replaces it with its compact partner. So "auto" with "compact" becomes Auto, then AutoCompact.
void parseBackendSelection(const json& config, JorvEngineDefinition& definition) {
    const std::string backend = config.value(Config::kBackendKey, std::string(Config::kBackendCpu));
    if (backend == Config::kBackendCpu) {
        definition.backend = BackendSelection::Cpu;
    } else if (backend == Config::kBackendCuda) {
        definition.backend = BackendSelection::Cuda;
    } else if (backend == Config::kBackendAuto) {
        definition.backend = BackendSelection::Auto;
    } else {
        throw std::invalid_argument("JORV backend must be 'cpu', 'cuda', or 'auto'");
    }
    definition.cpuFallback = config.value(Config::kCpuFallbackKey, true);
    const std::string finalization =
        config.value(Config::kFinalizationKey, std::string(Config::kFinalizationCanonical));
    if (finalization == Config::kFinalizationCompact) {
        // The backend defaults to "cpu", so asking for compact finalization without naming a
        // backend is refused as well.
        if (definition.backend == BackendSelection::Cpu) {
            throw std::invalid_argument("compact resident_finalization requires backend 'cuda' or 'auto'");
        }
        definition.backend = definition.backend == BackendSelection::Cuda ? BackendSelection::CudaCompact
                                                                          : BackendSelection::AutoCompact;
    } else if (finalization != Config::kFinalizationCanonical) {
        throw std::invalid_argument("JORV resident_finalization must be 'canonical' or 'compact'");
    }
}

// The refusal of vocabulary files has to stay between parsing and analysis: it needs the parsed
// program, and the later stages are the ones that could open the files.
Quelna::RuntimeTopology compileJorvDeclaration(const VerifiedArtifact& declaration,
                                               const std::string& network) {
    const Quelna::Program program =
        Quelna::Parser(Quelna::Lexer(textOf(declaration)).tokenize()).parseProgram();
    refuseUnverifiedVocabularies(program);
    const Quelna::AnalysisResult analysis =
        Quelna::SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
    // Only the first analysis error is reported, which keeps the message to one line of cause.
    // Building does not start from a program that failed analysis.
    if (!analysis.errors.empty()) {
        throw std::invalid_argument("JORV declaration semantic validation failed: " +
                                    analysis.errors.front());
    }
    // The builder's seed is 32 bits wide; a program seed keeps its low 32 bits there.
    const auto seed = static_cast<std::uint32_t>(program.seed.value_or(0));
    Quelna::TopologyBuilder builder(program, seed, declaration.path.parent_path().string());
    std::vector<std::string> warnings;
    return builder.buildNetwork(network, warnings);
}

// Turns an empty result into an exception, so callers can rely on at least one node. The
// definition's topology must already be set.
std::vector<std::uint64_t> resolvePopulationNodes(const JorvEngineDefinition& definition,
                                                  std::string_view name) {
    std::vector<std::uint64_t> nodes = resolvePopulation(name, definition.topology);
    if (nodes.empty()) {
        throw std::invalid_argument("JORV output population is unresolved: " + std::string(name));
    }
    return nodes;
}

// Starts from the three bits every such engine has and only ever adds to them. The homeostasis bit
// has two sources: a runtime construct of that kind, or a clearance modulator inside a neuron
// configuration.
std::uint64_t jorvCapabilityMask(const Quelna::RuntimeTopology& topology) {
    std::uint64_t mask = bit(RuntimeCapability::EventDriven) | bit(RuntimeCapability::Spiking) |
                         bit(RuntimeCapability::RealtimeDelay);
    for (const Quelna::RuntimeConfigBlock& declaration : topology.runtimeConstructs) {
        mask |= declarationCapability(declaration.kind);
    }
    for (const Quelna::RuntimeConfigBlock& declaration : topology.neuronConfigs) {
        if (hasClearanceModulator(declaration.fields)) {
            mask |= bit(RuntimeCapability::ClearanceHomeostasis);
        }
    }
    return mask;
}

JorvEngineDefinition loadJorvDefinition(const SystemSpec& spec, const EngineSpec& engine,
                                        const VerifiedEngineArtifacts& artifacts) {
    const VerifiedArtifact& declaration = requireJorvComponent(artifacts, Config::kDeclarationRole);
    const VerifiedArtifact& configuration = requireJorvComponent(artifacts, Config::kConfigurationRole);
    // The last two arguments make syntax errors throw and leave comments in the JSON unaccepted.
    const json config =
        json::parse(configuration.bytes.begin(), configuration.bytes.end(), nullptr, true, false);
    // Checked before any other key is read, so a foreign format fails on its schema and not on
    // some missing key. A missing schema is refused the same way.
    if (config.value(Config::kSchemaKey, std::string()) != Config::kSchema) {
        throw std::invalid_argument("unsupported JORV artifact configuration schema");
    }
    const std::string network = config.at(Config::kNetworkKey).get<std::string>();

    JorvEngineDefinition definition;
    definition.engine = engine.id;
    parseBackendSelection(config, definition);
    // Must precede the capability mask and both binding steps, which read this topology.
    definition.topology = compileJorvDeclaration(declaration, network);
    definition.capabilities = jorvCapabilityMask(definition.topology);
    definition.seed =
        readWholeNumber<std::uint64_t>(config, Config::kSeedKey, Config::kDefaultSeed, kSeedOrHorizon);
    definition.horizonNs =
        readWholeNumber<std::int64_t>(config, Config::kHorizonKey, Config::kDefaultHorizonNs, kSeedOrHorizon);
    // Catches what the reader lets through: a zero seed, and a zero or negative horizon. The seed
    // is unsigned, so comparing with zero is enough.
    if (definition.seed == 0 || definition.horizonNs <= 0) {
        throw std::invalid_argument(kSeedOrHorizon);
    }
    bindInputs(config, definition);
    bindOutputs(spec, engine, config, definition);
    return definition;
}

}  // namespace Trelvik::Core::Orchestration
