#pragma once
// Whether a TransformerSpec describes a runnable model. Every rule runs, whatever the earlier ones
// found, and appends its findings in a fixed order; nothing is thrown, so each caller reports in its
// own way (the forward pass refuses a spec with any finding).

#include <string>
#include <vector>

#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna {

struct TransformerSpecIssue {
    std::string field;  // dotted setting path ("position.rope_base") or port path ("ports[1].name")
    std::string message;

    bool operator==(const TransformerSpecIssue&) const = default;
};

// Empty when the spec is valid.
std::vector<TransformerSpecIssue> validateTransformerSpec(const TransformerSpec& spec);

}  // namespace Trelvik::Core::Quelna
