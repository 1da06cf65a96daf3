/*
 * Turns the command's options into a parsed specification and absolute system path, then passes
 * both to either the preflight or the full run. Nothing here catches, so a failure in parsing,
 * verification or publishing leaves as an exception and the later steps do not happen. The run
 * branch comes back for the input path while it prepares its engines.
 */
#include "app/run/user_system.hpp"

#include <string>
#include <utility>

#include "app/run/artifact_publisher.hpp"
#include "app/run/preflight_document.hpp"
#include "app/manifest/system_artifacts.hpp"
#include "app/run/system_run.hpp"
#include "declaration/system_parser.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Runtime::Cli::Parsed;

// Verifies the manifest and publishes preflight.json; builds no engine.
// Standard output gets the document only once the file is in place.
int preflightSystem(const Parsed& parsed, const SystemSpec& spec, const fs::path& systemPath,
                    const fs::path& outputDirectory, std::ostream& out) {
    const fs::path manifestPath(parsed.value("--artifact-manifest"));
    // The document needs digests only, so component bytes are not kept in memory.
    const VerifiedSystemArtifacts verified =
        verifySystemArtifacts(manifestPath, spec, ComponentBytes::Discard);
    const std::string content = renderPreflightDocument(preflightDocument(spec, verified, systemPath));
    publishArtifactAtomically(outputDirectory / Preflight::kFileName, content);
    out << content << std::flush;
    return 0;
}

}  // namespace

int userSystem(const Parsed& parsed, std::ostream& out) {
    // runUserSystem requires an absolute path and records it as the source in runtime.json;
    // started in /w, "a.json" becomes /w/a.json.
    const fs::path systemPath = fs::absolute(fs::path(parsed.value("--system")));
    const SystemSpec spec = Quelna::parseSystemFile(systemPath);
    const fs::path outputDirectory(parsed.value("--output-dir"));
    if (parsed.has("--dry-run")) {
        return preflightSystem(parsed, spec, systemPath, outputDirectory, out);
    }
    return runUserSystem(parsed, spec, systemPath, outputDirectory, out);
}

std::optional<fs::path> inputStreamPath(const Parsed& parsed) {
    std::optional<std::string> value = parsed.optional("--input-stream");
    // Absence must stay distinct from a path: given a value, the run demands a digest and at least
    // one input record.
    if (!value) {
        return std::nullopt;
    }
    return fs::path(std::move(*value));
}

}  // namespace Trelvik::Core::Orchestration
