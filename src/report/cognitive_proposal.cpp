/*
 * Reads a proposal from JSON text and writes one back as JSON. Reading goes from form to content:
 * one JSON value, an object with the exact key set, the type of each field, then the rules of the
 * contract and the proposal return. The written form uses the same keys, so ProposalReturn can put
 * a proposal built in memory through the same checks by writing it and parsing it again.
 */
#include "report/cognitive_proposal.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "orchestration/json_integer.hpp"
#include "report/cognitive_proposal_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Format = CognitiveProposalFormat;
using nlohmann::json;

// The whole text must be one value: anything but whitespace after it is a parse error, and the
// last argument refuses comments. A syntax error reaches callers as std::invalid_argument, not as
// the library's own exception.
json parseOneValue(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const json::exception&) {
        throw std::invalid_argument("cognitive proposal is not one valid JSON value");
    }
}

// Missing keys are looked for first: an object with just label and x is refused for the missing
// confidence, not for x. Once both loops pass, the object has exactly the keys of kKeys, so the
// later at() calls find theirs.
void checkKeys(const json& object) {
    for (const std::string_view key : Format::kKeys) {
        if (!object.contains(key)) {
            throw std::invalid_argument("cognitive proposal is missing required field '" + std::string(key) +
                                        "'");
        }
    }
    // The object keeps its keys sorted, so the first undeclared one is found in lexicographic order.
    for (const auto& [key, member] : object.items()) {
        if (std::find(Format::kKeys.begin(), Format::kKeys.end(), key) == Format::kKeys.end()) {
            throw std::invalid_argument("cognitive proposal contains undeclared field '" + key + "'");
        }
    }
}

std::string stringMember(const json& object, std::string_view key) {
    const json& member = object.at(key);
    if (!member.is_string()) {
        throw std::invalid_argument(std::string(key) + " must be a string");
    }
    return member.get<std::string>();
}

double confidenceMember(const json& object) {
    const json& member = object.at(Format::kConfidenceKey);
    if (!member.is_number()) {
        throw std::invalid_argument(std::string(Format::kConfidenceKey) + " must be numeric");
    }
    const double confidence = member.get<double>();
    // A whole number such as 1 is accepted and read as 1.0. The finite test is needed because both
    // comparisons are false for a NaN, which would then count as in range.
    if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) {
        throw std::invalid_argument(std::string(Format::kConfidenceKey) + " must be finite and within [0,1]");
    }
    return confidence;
}

bool isEvidenceHash(const std::string& text) {
    return text.size() == Format::kEvidenceHashLength &&
           text.find_first_not_of(Format::kEvidenceHashDigits) == std::string::npos;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Checked before the difference is taken, so that the subtraction cannot overflow.
bool matchesTtl(std::int64_t sourceStateTime, std::int64_t expiresAt, std::int64_t ttl) {
    // The first two tests leave a difference of at least 1, so a ttl of 0 or less matches nothing.
    // Source 1000 and expiry 1500 match a ttl of 500; expiry 1501 does not.
    return sourceStateTime >= 0 && sourceStateTime < expiresAt && expiresAt - sourceStateTime == ttl;
}

}  // namespace

CognitiveProposal parseProposalJson(std::string_view text, const ReportContractSpec& contract,
                                    const ProposalReturnSpec& proposalReturn) {
    const json object = parseOneValue(text);
    if (!object.is_object()) {
        throw std::invalid_argument("cognitive proposal must be an object");
    }
    checkKeys(object);

    CognitiveProposal proposal;
    proposal.proposal_id = stringMember(object, Format::kProposalIdKey);
    proposal.task = stringMember(object, Format::kTaskKey);
    proposal.label = stringMember(object, Format::kLabelKey);
    proposal.evidence_hash = stringMember(object, Format::kEvidenceHashKey);
    proposal.confidence = confidenceMember(object);
    const json& sourceStateTime = object.at(Format::kSourceStateTimeKey);
    const json& expiresAt = object.at(Format::kExpiresAtKey);
    // Integer nanoseconds: a float is refused even when whole, and an unsigned value above the signed
    // range is refused rather than wrapped into some other time.
    const std::optional<std::int64_t> sourceTime = jsonInteger<std::int64_t>(sourceStateTime, JsonFloat::Refused);
    const std::optional<std::int64_t> expiryTime = jsonInteger<std::int64_t>(expiresAt, JsonFloat::Refused);
    if (!sourceTime || !expiryTime) {
        throw std::invalid_argument("proposal times must be integer nanoseconds");
    }
    proposal.source_state_time = *sourceTime;
    proposal.expires_at = *expiryTime;

    // ProposalReturn recognises repeats by this id, so an empty one is refused.
    if (proposal.proposal_id.empty() || !isEvidenceHash(proposal.evidence_hash)) {
        throw std::invalid_argument("proposal identity and lowercase SHA-256 evidence hash are required");
    }
    if (!contains(proposalReturn.tasks, proposal.task)) {
        throw std::invalid_argument("proposal task is outside the declared task set");
    }
    if (!contains(contract.vocabulary, proposal.label)) {
        throw std::invalid_argument("proposal label is outside the report vocabulary");
    }
    // The minimum itself is enough: with a minimum of 0.6, a confidence of 0.6 passes and 0.59 is
    // refused. The contract's uncertain label is refused at any confidence.
    if (proposal.label == contract.uncertain || proposal.confidence < contract.minimumConfidence) {
        throw std::invalid_argument("uncertain proposal must not enter the return modality");
    }
    if (!matchesTtl(proposal.source_state_time, proposal.expires_at, proposalReturn.ttlNs)) {
        throw std::invalid_argument("proposal expiry does not match the declared ttl");
    }
    return proposal;
}

// Doubles are dumped with enough digits to read back as the same value, which lets accept compare
// a parsed proposal with a stored one by equality. A NaN or infinite confidence is dumped as null
// and so fails the numeric test when parsed.
json canonicalProposalJson(const CognitiveProposal& proposal) {
    return json{
        {Format::kConfidenceKey, proposal.confidence},
        {Format::kEvidenceHashKey, proposal.evidence_hash},
        {Format::kExpiresAtKey, proposal.expires_at},
        {Format::kLabelKey, proposal.label},
        {Format::kProposalIdKey, proposal.proposal_id},
        {Format::kSourceStateTimeKey, proposal.source_state_time},
        {Format::kTaskKey, proposal.task},
    };
}

}  // namespace Trelvik::Core::Orchestration
