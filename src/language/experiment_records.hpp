#pragma once
// Sources, events, stimuli and experiments with their branches, control matches and sweeps. Times are
// signed 64-bit nanoseconds as the duration grammar produces them; -1 marks "no time" where a default
// says so.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "language/expr.hpp"
#include "language/scope_items.hpp"

namespace Trelvik::Core::Quelna {

enum class SourceKind : std::int32_t { External = 0, Internal = 1 };

struct SourceDecl {
    std::string name;
    std::optional<SourceKind> kind;
    std::vector<PublishDecl> publishes;
    std::vector<std::string> subscribes;
};

struct EventDecl {
    std::string name;
    ExprPtr condition;  // the expression after `when`
};

struct StimulusSegment {
    std::string name;
    std::int64_t start = 0;  // ns
    std::int64_t end = 0;    // ns
};

struct StimulusDecl {
    std::string name;
    std::vector<StimulusSegment> segments;
};

// An `at` time sets only `start`; a `from ... to ...` range sets both.
struct InterventionDecl {
    std::string name;
    std::vector<std::string> arguments;  // qualified arguments, segments joined with "."
    double value = 0.0;                  // the numeric argument
    bool hasValue = false;
    std::int64_t start = -1;  // ns
    std::int64_t end = -1;    // ns
};

struct BranchDecl {
    std::string name;
    std::vector<InterventionDecl> interventions;
};

struct ControlMatch {
    std::string statistic;
    double tolerance = 0.0;  // the written percentage divided by 100
};

struct SweepAxis {
    std::string name;            // the swept parameter
    std::vector<double> values;  // scaled by their time unit when one is written
};

struct SweepDecl {
    std::vector<SweepAxis> axes;
    std::int64_t seeds = 1;
};

struct ExperimentDecl {
    std::string name;
    std::string hypothesis;
    std::string theory;    // theory version text
    std::string stimulus;  // name of the stimulus used
    std::optional<std::int64_t> seed;
    std::int64_t forkAt = -1;  // ns; -1 is no fork
    std::int64_t trials = 1;
    std::vector<BranchDecl> branches;
    std::vector<ControlMatch> controls;
    std::vector<std::string> metrics;
    std::optional<SweepDecl> sweep;  // a later sweep replaces an earlier one
    std::string prediction;
    std::string nullResult;
    std::string falsification;
};

}  // namespace Trelvik::Core::Quelna
