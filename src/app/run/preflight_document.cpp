/*
 * Gathers the counts, paths, graph hash and fixed status values of a dry run into a JSON object,
 * and separately turns such an object into file text. Nothing is written to disk here.
 */
#include "app/run/preflight_document.hpp"

#include "orchestration/canonical_ir.hpp"

namespace Trelvik::Core::Orchestration {

nlohmann::json preflightDocument(const SystemSpec& spec, const VerifiedSystemArtifacts& verified,
                                 const std::filesystem::path& systemPath) {
    // nlohmann::json keeps object members sorted by key, which gives the document's key order.
    nlohmann::json document = nlohmann::json::object();
    document["adapters"] = spec.adapters.size();
    document["artifact_manifest"] = verified.manifestPath.string();
    document["connections"] = spec.connections.size();
    document["engines"] = spec.engines.size();
    document["engines_started"] = false;
    document["graph_hash"] = graphHash(spec);  // unsigned: hashes of 2^63 and above stay positive
    document["proposal_returns"] = spec.proposalReturns.size();
    document["report_contracts"] = spec.reportContracts.size();
    document["runtime_factories_prepared"] = false;
    document["schema"] = Preflight::kSchema;
    document["source"] = systemPath.string();
    document["status"] = Preflight::kStatusVerified;
    document["system"] = spec.name;
    // Counted from the verification result, whereas "engines" above counts what the spec declares.
    document["verified_engine_artifacts"] = verified.engines.size();
    return document;
}

std::string renderPreflightDocument(const nlohmann::json& document) {
    // Line breaks inside names or paths are dumped as escapes, so the newline added here is the
    // only raw one in the text.
    return document.dump() + "\n";
}

}  // namespace Trelvik::Core::Orchestration
