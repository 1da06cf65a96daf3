/*
 * Assembles an engine definition from its artifact components, each step feeding the next. The
 * JSON configuration names the transformer, the declaration yields its spec, and the spec supplies
 * the vocabulary for the tokenizer, the shape for the model load and the ports for the mapping.
 * The tokenizer has to be loaded before the model, because its hash is an argument of the model
 * load. System ports are matched to transformer ports by name, direction and width, but the
 * mapping records the port's kind as the channel. A fault in any step throws, so no half-built
 * definition is returned.
 */
#include "transformer/artifact/transformer_engine_definition.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "orchestration/json_integer.hpp"
#include "transformer/artifact/report_return_bindings.hpp"
#include "transformer/artifact/transformer_declaration.hpp"
#include "transformer/artifact/transformer_engine_config_format.hpp"
#include "transformer/artifact_limits.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer/byte_tokenizer_format.hpp"
#include "transformer/tokenizer/chat_tokenizer.hpp"
#include "transformer/tokenizer/subword_tokenizer.hpp"
#include "transformer/tokenizer/subword_tokenizer_format.hpp"
#include "transformer/transformer_model_file.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Config = TransformerEngineConfig;
using nlohmann::json;
using Quelna::TransformerPortDirection;
using Quelna::TransformerPortKind;
using Quelna::TransformerPortSpec;

// A whole number from 1 to 2^64 - 1, a whole float included. A value that is no number at all goes
// through the library's conversion: its type error, or a boolean as 0 or 1.
std::uint64_t readSeed(const json& config) {
    const auto found = config.find(Config::kSeedKey);
    if (found == config.end()) {
        return Config::kDefaultSeed;
    }
    const json& value = *found;
    // value_or(0) turns a number that jsonInteger yields nothing for into 0, so the single zero
    // check below refuses it together with a literal 0.
    const std::uint64_t seed = value.is_number() ? jsonInteger<std::uint64_t>(value, JsonFloat::Whole).value_or(0)
                                                 : value.get<std::uint64_t>();
    if (seed == 0) {
        throw std::invalid_argument("transformer seed must be positive");
    }
    return seed;
}

// The leading bytes of the component choose the tokenizer kind; the configuration has no say in
// it.
std::shared_ptr<const Quelna::ITransformerTokenizer> loadTokenizer(const VerifiedArtifact& component,
                                                                   std::uint32_t vocabulary) {
    const std::span<const std::uint8_t> bytes(component.bytes);
    // The min keeps the view inside the component: a 5-byte file gives a 5-byte view, fails both
    // size tests and ends as unsupported.
    const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 8));
    std::shared_ptr<const Quelna::ITransformerTokenizer> base;
    // Each kind passes its own size limit to its loader: 1048576 bytes here, 16777216 for the
    // subword kind.
    if (bytes.size() >= 8 && magic == Quelna::kByteTokenizerMagic) {
        base = std::make_shared<const Quelna::ByteTokenizer>(
            Quelna::loadByteTokenizerArtifact(bytes, Config::kMaxByteTokenizerBytes));
    } else if (bytes.size() >= 8 && magic == Quelna::kSubwordTokenizerMagic) {
        base = std::make_shared<const Quelna::SubwordTokenizer>(
            Quelna::loadSubwordTokenizerArtifact(bytes, Config::kMaxSubwordTokenizerBytes));
    } else {
        throw std::invalid_argument("unsupported transformer tokenizer artifact");
    }
    return Quelna::makeChatTokenizer(std::move(base), vocabulary);
}

// The members of an optional object of port mappings; a present value of another kind is refused.
const json& mappingObject(const json& config, const char* key) {
    // The static object gives the function something lasting to refer to when the key is absent.
    // Callers iterate over items() of the result, which refers back to the object, so returning a
    // temporary by value could leave that loop dangling. A key that is present with null is not an
    // object and is refused.
    static const json empty = json::object();
    const auto found = config.find(key);
    if (found == config.end()) {
        return empty;
    }
    if (!found->is_object()) {
        throw std::invalid_argument(std::string("transformer configuration \"") + key + "\" must be an object");
    }
    return *found;
}

// The transformer port a mapping member names, if it has the wanted direction and the system port's
// width; else std::invalid_argument `mismatch` + the system port id.
const TransformerPortSpec& mappedTransformerPort(const std::map<std::string, const TransformerPortSpec*>& ports,
                                                 const PortSpec& systemPort, const json& value,
                                                 TransformerPortDirection direction, const std::string& mismatch) {
    // A value that is not a string raises the library's type error here, before any lookup.
    const std::string name = value.get<std::string>();
    const auto found = ports.find(name);
    // The end() test must come first, since the other two dereference `found`. An unknown name, a
    // wrong direction and a wrong width share one message. For the width, a system port of shape
    // {4, 256} has 1024 elements and needs a transformer port of width 1024.
    if (found == ports.end() || found->second->direction != static_cast<std::uint8_t>(direction) ||
        found->second->width != portElementCount(systemPort)) {
        throw std::invalid_argument(mismatch + systemPort.id);
    }
    return *found->second;
}

// Configuration keys are system port ids and values are transformer port names. If "prompt" maps
// to a port of kind TokenIds, the result holds "prompt" -> "tokens"; the transformer port's own
// name is not kept.
RuntimeMapping buildMapping(const SystemSpec& spec, const EngineSpec& engine, const json& config,
                            const Quelna::TransformerSpec& transformer) {
    // The pointers go into transformer.ports, which the caller keeps alive and unchanged during
    // this call. emplace keeps the first of two ports with equal names.
    std::map<std::string, const TransformerPortSpec*> ports;
    for (const TransformerPortSpec& port : transformer.ports) {
        ports.emplace(port.name, &port);
    }
    RuntimeMapping mapping;
    for (const auto& [key, value] : mappingObject(config, Config::kInputsKey).items()) {
        const PortSpec& systemPort = findEnginePort(engine, key, PortDirection::Input);
        const TransformerPortSpec& port = mappedTransformerPort(
            ports, systemPort, value, TransformerPortDirection::Input, "transformer input mapping width or direction mismatch: ");
        mapping.inputs.emplace(key, transformerInputKindName(port.kind));
    }
    // Outputs are gathered by system port first, because a binding also needs a connection id. An
    // output mapped but not connected is still checked, yet produces no binding.
    std::map<std::string, std::string> outputs;
    for (const auto& [key, value] : mappingObject(config, Config::kOutputsKey).items()) {
        const PortSpec& systemPort = findEnginePort(engine, key, PortDirection::Output);
        const TransformerPortSpec& port = mappedTransformerPort(
            ports, systemPort, value, TransformerPortDirection::Output, "transformer output mapping width or direction mismatch: ");
        outputs.emplace(key, transformerOutputKindName(port.kind));
    }
    // One binding is made for each ordinary outgoing connection, in the system's connection order,
    // so an output feeding two connections gets two bindings to the same channel. Report returns
    // are skipped before the lookup, so they need no entry under "outputs".
    for (const ConnectionSpec& connection : spec.connections) {
        if (connection.from.engine != engine.id || isReportReturnConnection(spec, engine, connection)) {
            continue;
        }
        const auto channel = outputs.find(connection.from.port);
        if (channel == outputs.end()) {
            throw std::invalid_argument("connected transformer output lacks a region binding: " + connection.from.port);
        }
        mapping.outputs.push_back(RegionBinding{connection.from.port, channel->second, connection.id});
    }
    return mapping;
}

}  // namespace

const VerifiedArtifact* findArtifactComponent(const VerifiedEngineArtifacts& artifacts, std::string_view role) {
    return artifacts.findArtifact(role);
}

// The reference points into `artifacts`, so it must not be kept longer than they are.
const VerifiedArtifact& requireArtifactComponent(const VerifiedEngineArtifacts& artifacts, std::string_view role) {
    const VerifiedArtifact* component = findArtifactComponent(artifacts, role);
    if (component == nullptr) {
        throw std::invalid_argument("transformer artifact is missing component role '" + std::string(role) + "'");
    }
    return *component;
}

// The direction is part of the match: an id declared only in the other direction is reported as
// undeclared.
const PortSpec& findEnginePort(const EngineSpec& engine, const std::string& id, PortDirection direction) {
    const auto found = std::find_if(engine.ports.begin(), engine.ports.end(),
                                    [&](const PortSpec& port) { return port.id == id && port.direction == direction; });
    if (found == engine.ports.end()) {
        throw std::invalid_argument("transformer mapping references an undeclared system port: " + id);
    }
    return *found;
}

std::uint64_t portElementCount(const PortSpec& port) {
    std::uint64_t count = 1;
    for (const std::uint64_t extent : port.shape) {
        // Dividing first detects the overflow without causing it: with count 2^32 and extent 2^33
        // the quotient is 2^31 - 1, below count, so the result saturates. The zero test guards the
        // division. Neither a saturated count nor a zero one can equal a declared width, which is
        // a positive uint32.
        if (extent != 0 && count > std::numeric_limits<std::uint64_t>::max() / extent) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        count *= extent;
    }
    return count;
}

// Logits have no input channel, so an input port of that kind is refused when it is mapped.
std::string transformerInputKindName(std::uint8_t kind) {
    switch (static_cast<TransformerPortKind>(kind)) {
        case TransformerPortKind::TokenIds:
            return "tokens";
        case TransformerPortKind::Embedding:
            return "embedding";
        default:
            throw std::invalid_argument("unsupported transformer runtime input kind");
    }
}

// The counterpart for outputs refuses TokenIds; Embedding is the one kind that both directions
// accept.
std::string transformerOutputKindName(std::uint8_t kind) {
    switch (static_cast<TransformerPortKind>(kind)) {
        case TransformerPortKind::Embedding:
            return "embedding";
        case TransformerPortKind::Logits:
            return "logits";
        default:
            throw std::invalid_argument("unsupported transformer runtime output kind");
    }
}

TransformerEngineDefinition buildTransformerEngineConfig(const SystemSpec& spec, const EngineSpec& engine,
                                                         const VerifiedEngineArtifacts& artifacts) {
    // The three required components are fetched before anything is parsed, so a missing one is
    // reported ahead of any fault in their contents.
    const VerifiedArtifact& declaration = requireArtifactComponent(artifacts, Config::kDeclarationRole);
    const VerifiedArtifact& checkpoint = requireArtifactComponent(artifacts, Config::kCheckpointRole);
    const VerifiedArtifact& configuration = requireArtifactComponent(artifacts, Config::kConfigurationRole);

    const json config = json::parse(configuration.bytes.begin(), configuration.bytes.end());
    // An absent schema key is refused with the same message as a wrong one. A document that is not
    // a JSON object raises the library's type error in value().
    if (config.value(Config::kSchemaKey, std::string()) != Config::kSchema) {
        throw std::invalid_argument("unsupported transformer artifact configuration schema");
    }
    const std::string name = config.at(Config::kTransformerKey).get<std::string>();
    // The declaration's bytes are viewed as text in place, with no copy and no need for a
    // terminating zero, since the length is passed along.
    const Quelna::TransformerSpec transformer = Quelna::readTransformerDeclaration(
        std::string_view(reinterpret_cast<const char*>(declaration.bytes.data()), declaration.bytes.size()), name);

    TransformerEngineDefinition definition;
    definition.seed = readSeed(config);
    // Stays empty for an engine without a tokenizer, and the model loader is then given no hash.
    std::optional<std::string> binding;
    if (const VerifiedArtifact* tokenizer = findArtifactComponent(artifacts, Config::kTokenizerRole)) {
        definition.tokenizer = loadTokenizer(*tokenizer, transformer.vocabulary);
        binding = definition.tokenizer->descriptor().hash;
    }
    definition.model =
        Quelna::loadTransformerModel(checkpoint.bytes, transformer, binding, Quelna::TransformerArtifactLimits{});
    // Comes last, so a mapping fault surfaces only after the model has loaded.
    definition.mapping = buildMapping(spec, engine, config, transformer);
    return definition;
}

}  // namespace Trelvik::Core::Orchestration
