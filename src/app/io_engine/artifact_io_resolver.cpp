/*
 * Turns the sync engines of a system into definitions, loads the input stream and hands both to a
 * factory through one shared state. The order matters: definitions come first, because each input
 * record is checked against them, then the stream, and the factory is registered last. Once the
 * engines run, the same state collects what the sinks commit, and the rendering reads it under the
 * lock.
 */
#include "app/io_engine/artifact_io_resolver.hpp"

#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/io_engine/artifact_io_config_format.hpp"
#include "app/io_engine/artifact_io_factory.hpp"
#include "app/io_engine/artifact_output.hpp"
#include "app/io_engine/input_stream.hpp"
#include "app/io_engine/io_engine.hpp"
#include "app/text/printable_text.hpp"
#include "app/manifest/system_artifacts.hpp"
#include "orchestration/registry.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "platform/file_bytes.hpp"
#include "platform/file_io.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Config = ArtifactIoConfigFormat;

// The library's message for a configuration that is not JSON echoes its text: only bounded and escaped.
nlohmann::json parseConfiguration(std::span<const std::uint8_t> bytes) {
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& error) {  // a parse error, or a number too large to read
        throw std::invalid_argument(printableText(error.what()));
    }
}

// Builds one engine's definition from its verified configuration and checks that the engine's
// ports, and for a source its connections, suit the mode.
IoDefinition readDefinition(const SystemSpec& spec, const EngineSpec& engine,
                            const VerifiedSystemArtifacts& artifacts) {
    const VerifiedEngineArtifacts* verified = artifacts.findEngine(engine.id);
    if (verified == nullptr) {
        throw std::invalid_argument("verified artifact I/O binding is missing");
    }
    const VerifiedArtifact* configuration = verified->findArtifact(Config::kRole);
    if (configuration == nullptr) {
        throw std::invalid_argument("artifact I/O engine is missing component role '" +
                                    std::string(Config::kRole) + "'");
    }
    const nlohmann::json document = parseConfiguration(configuration->bytes);
    // A missing schema key reads as an empty string and is refused like a wrong one; a document
    // that is not an object raises the library's type error instead.
    if (document.value(Config::kSchemaKey, std::string()) != Config::kSchema) {
        throw std::invalid_argument("unsupported sync engine artifact schema");
    }
    IoDefinition definition{IoMode::Source, engine, {}};
    const std::string mode = document.at(Config::kModeKey).get<std::string>();
    if (mode == Config::kModeSource) {
        // Called only for its check: it throws unless the engine has exactly one output port, so a
        // bad layout fails here and not at the first work item.
        IoEngine::activePort(engine, PortDirection::Output);
        for (const ConnectionSpec& connection : spec.connections) {
            if (connection.from.engine == engine.id) {
                definition.outgoingConnections.push_back(connection.id);
            }
        }
        // A source whose output feeds two engines through two connections is refused, as is one
        // with none.
        if (definition.outgoingConnections.size() != 1) {
            throw std::invalid_argument("artifact source requires exactly one outgoing connection");
        }
    } else if (mode == Config::kModeSink) {
        definition.mode = IoMode::Sink;
        // A sink needs exactly one input port; its connections are not looked at, so its outgoing
        // list stays empty.
        IoEngine::activePort(engine, PortDirection::Input);
    } else {
        throw std::invalid_argument("artifact I/O mode must be source or sink");
    }
    return definition;
}

Platform::FileBytes readInputStream(const std::filesystem::path& path) {
    Platform::FileBytes bytes;
    switch (Platform::readRegularFile(path, bytes)) {
        case Platform::FileReadStatus::Read:
            return bytes;
        case Platform::FileReadStatus::CannotOpen:
            throw std::runtime_error("cannot open input artifact");
        case Platform::FileReadStatus::CannotRead:
            break;
    }
    // Reached only after a failed read; a file that could not be opened has its own message above.
    throw std::runtime_error("cannot read input artifact");
}

}  // namespace

ArtifactIoResolver::ArtifactIoResolver(std::optional<std::filesystem::path> inputPath)
    : shared_(std::make_shared<Shared>()) {
    shared_->inputPath = std::move(inputPath);
}

void ArtifactIoResolver::registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                                           Registry& registry) {
    for (const EngineSpec& engine : spec.engines) {
        // The definition is read before the insertion is tried, so a second engine with an id
        // already taken is still validated and can still fail the call.
        if (engine.kind == EngineKind::Sync) {
            // A repeated id keeps its first definition.
            shared_->definitions.emplace(engine.id, readDefinition(spec, engine, artifacts));
        }
    }
    if (shared_->definitions.empty()) {
        return;  // no sync engine: the input stream is not read
    }
    // Without a path the digest stays absent and there are no records, but the factory is still
    // registered, so sinks work without an input stream.
    if (shared_->inputPath) {
        // Read once; the digest and the records come from the same bytes.
        const Platform::FileBytes bytes = readInputStream(*shared_->inputPath);
        shared_->inputSha256 = sha256(bytes);
        readInputRecords(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *shared_);
    }
    // Last on purpose: an exception from any step above leaves the registry without this factory.
    registry.registerEngineFactory(std::make_shared<ArtifactIoFactory>(shared_));
}

std::string ArtifactIoResolver::renderArtifactOutput() const {
    // Engines append to the log at commit under the same mutex, so the rendering sees whole
    // commits only.
    const std::lock_guard lock(shared_->mutex);
    return renderOutputLog(shared_->outputRecords);
}

}  // namespace Trelvik::Core::Orchestration
