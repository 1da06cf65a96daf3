#pragma once
// Checks the rules a sound SystemSpec obeys. Returns every finding in check order and never throws for
// a bad spec; callers that need a clean spec raise the first finding (see requireValidSpec).

#include <string>
#include <vector>

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct ValidationIssue {
    std::string path;
    std::string message;
    SourceLocation location;

    friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

std::vector<ValidationIssue> validate(const SystemSpec& spec);

void addValidationIssue(std::vector<ValidationIssue>& issues, std::string path, std::string message,
                        SourceLocation location);

// Throws std::invalid_argument("<path>: <message>") for the first finding, if any.
void requireValidSpec(const SystemSpec& spec);

}  // namespace Trelvik::Core::Orchestration
