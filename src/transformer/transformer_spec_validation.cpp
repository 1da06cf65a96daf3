/*
 * Checks a TransformerSpec against its structural rules and collects each violation as a field and
 * message pair. validateTransformerSpec passes one IssueList through the dimension, operator and
 * port checks, then adds the parameter-count check and moves the list out. The checks share
 * nothing but that list and do not stop at a finding, so each must cope with values that another
 * rule has already rejected, such as a zero head count.
 */
#include "transformer/transformer_spec_validation.hpp"

#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "transformer/transformer_parameter_count.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Valid dtype codes are 0 to 2; a code equal to the count is already unknown.
constexpr std::uint8_t kDTypeCount = 3;

// The isfinite test is what rejects positive infinity, which would pass the comparison with zero.
bool positiveFinite(double value) {
    return std::isfinite(value) && value > 0.0;
}

class IssueList {
public:
    void add(std::string field, std::string message) {
        issues_.push_back({std::move(field), std::move(message)});
    }
    // Moves the findings out, so it is called once, after the last add.
    std::vector<TransformerSpecIssue> take() { return std::move(issues_); }

private:
    std::vector<TransformerSpecIssue> issues_;
};

void checkDimensions(const TransformerSpec& spec, IssueList& issues) {
    const std::pair<std::string_view, std::uint32_t> counts[] = {
        {"vocabulary", spec.vocabulary}, {"context", spec.context},  {"layers", spec.layers},
        {"model_dim", spec.model_dim},   {"ffn_dim", spec.ffn_dim},  {"query_heads", spec.query_heads},
        {"kv_heads", spec.kv_heads},     {"head_dim", spec.head_dim}};
    for (const auto& [name, value] : counts) {
        if (value == 0) {
            issues.add(std::string(name), "must be greater than zero");
        }
    }
    // The product is formed in 64 bits. In 32 bits, 65536 heads of size 65536 would wrap to 0 and
    // could match a wrong model_dim; two 32-bit factors cannot overflow 64 bits.
    if (std::uint64_t{spec.model_dim} != std::uint64_t{spec.query_heads} * spec.head_dim) {
        issues.add("model_dim", "must equal query_heads * head_dim");
    }
    if (spec.kv_heads > spec.query_heads) {
        issues.add("kv_heads", "must not exceed query_heads");
    }
    // The zero test guards the remainder against division by zero; a zero kv_heads has its own
    // finding above. With 8 query heads, 2 key/value heads pass and 3 fail (remainder 2), while 16
    // gets both this finding and the previous one, since 8 % 16 is 8.
    if (spec.kv_heads != 0 && spec.query_heads % spec.kv_heads != 0) {
        issues.add("kv_heads", "must divide query_heads exactly");
    }
}

void checkOperators(const TransformerSpec& spec, IssueList& issues) {
    const bool rope = spec.position_kind == static_cast<std::uint8_t>(TransformerPositionKind::Rope);
    if (!rope) {
        issues.add("position.kind", "unknown position encoding");
    }
    // RoPE rotates components in pairs, so an odd head_dim would leave one without a partner. The
    // rule is skipped when the position encoding is unknown.
    if (rope && spec.head_dim % 2 != 0) {
        issues.add("head_dim", "must be even for RoPE");
    }
    if (!positiveFinite(spec.rope_base)) {
        issues.add("position.rope_base", "must be finite and greater than zero");
    }
    if (spec.normalization_kind != static_cast<std::uint8_t>(TransformerNormalizationKind::RmsNorm)) {
        issues.add("normalization.kind", "unknown normalization");
    }
    if (!positiveFinite(spec.normalization_epsilon)) {
        issues.add("normalization.epsilon", "must be finite and greater than zero");
    }
    if (spec.feed_forward >= 2) {
        issues.add("feed_forward", "unknown feed-forward kind");
    }
    const std::pair<std::string_view, std::uint8_t> dtypes[] = {
        {"precision.weights", spec.weights_dtype},
        {"precision.activations", spec.activations_dtype},
        {"precision.kv_cache", spec.kv_cache_dtype}};
    for (const auto& [field, code] : dtypes) {
        if (code >= kDTypeCount) {
            issues.add(std::string(field), "unknown dtype");
        }
    }
}

// Checks each port by itself, then the list as a whole. One port can yield several findings for
// the same field: a token_ids port of width 0 is reported as not greater than zero and again as
// not one.
void checkPorts(const TransformerSpec& spec, IssueList& issues) {
    constexpr auto kTokenIds = static_cast<std::uint8_t>(TransformerPortKind::TokenIds);
    constexpr auto kEmbedding = static_cast<std::uint8_t>(TransformerPortKind::Embedding);
    constexpr auto kLogits = static_cast<std::uint8_t>(TransformerPortKind::Logits);
    constexpr auto kInput = static_cast<std::uint8_t>(TransformerPortDirection::Input);
    constexpr auto kOutput = static_cast<std::uint8_t>(TransformerPortDirection::Output);
    std::set<std::string> seenNames;
    bool hasInput = false;
    bool hasOutput = false;
    for (std::size_t i = 0; i < spec.ports.size(); ++i) {
        const TransformerPortSpec& port = spec.ports[i];
        const std::string path = "ports[" + std::to_string(i) + "]";
        if (port.name.empty()) {
            // Empty names are not put into the set, so two unnamed ports each get this finding and
            // neither is called a duplicate. Of two equal names, only the later port is reported.
            issues.add(path + ".name", "must not be empty");
        } else if (!seenNames.insert(port.name).second) {
            issues.add(path + ".name", "must be unique");
        }
        if (port.direction >= 2) {
            issues.add(path + ".direction", "unknown direction");
        }
        if (port.kind >= 3) {
            issues.add(path + ".kind", "unknown port kind");
        }
        if (port.width == 0) {
            issues.add(path + ".width", "must be greater than zero");
        }
        // A port with an unknown direction sets neither flag, so a list made up only of such ports
        // also gets both findings after the loop.
        hasInput = hasInput || port.direction == kInput;
        hasOutput = hasOutput || port.direction == kOutput;
        if (port.kind == kTokenIds && port.width != 1) {
            issues.add(path + ".width", "token_ids width must be one");
        }
        // The required width comes from the spec itself, so a wrong model_dim can surface here as
        // well. Embedding ports have no direction rule, unlike the other two kinds.
        if (port.kind == kEmbedding && port.width != spec.model_dim) {
            issues.add(path + ".width", "embedding width must equal model_dim");
        }
        if (port.kind == kEmbedding && port.schema.empty()) {
            issues.add(path + ".schema", "embedding ports require a schema");
        }
        if (port.kind == kLogits && port.width != spec.vocabulary) {
            issues.add(path + ".width", "logits width must equal vocabulary");
        }
        if (port.kind == kTokenIds && port.direction != kInput) {
            issues.add(path + ".direction", "token_ids must be an input");
        }
        if (port.kind == kLogits && port.direction != kOutput) {
            issues.add(path + ".direction", "logits must be an output");
        }
    }
    if (!hasInput) {
        issues.add("ports", "at least one input port is required");
    }
    if (!hasOutput) {
        issues.add("ports", "at least one output port is required");
    }
}

}  // namespace

std::vector<TransformerSpecIssue> validateTransformerSpec(const TransformerSpec& spec) {
    IssueList issues;
    checkDimensions(spec, issues);
    checkOperators(spec, issues);
    checkPorts(spec, issues);
    // Runs even when the dimensions have already failed. The finding names "dimensions" because
    // the count depends on several settings together.
    if (!countTransformerParameters(spec)) {
        issues.add("dimensions", "parameter count overflows uint64");
    }
    return issues.take();
}

}  // namespace Trelvik::Core::Quelna
