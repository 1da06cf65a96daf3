// The stimulus and experiment checks: the rules of a pre-registered experiment. A stimulus tiles time
// from 0 without gaps or overlaps; an experiment names a well-formed hypothesis and a known stimulus,
// has a seed, trials, a control branch and something to compare it with, sane controls, metrics, its
// pre-registration texts, a meaningful sweep and a fork time inside the stimulus.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "language/analysis_text.hpp"
#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using NameSet = std::set<std::string_view>;

// H followed by one or more decimal digits.
bool isHypothesisName(std::string_view hypothesis) {
    // The length test rejects a bare H and also keeps front() from being called on an empty name.
    // H1 and H007 pass; h1 and H1a do not.
    if (hypothesis.size() < 2 || hypothesis.front() != 'H') {
        return false;
    }
    return std::all_of(hypothesis.begin() + 1, hypothesis.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The finding in checkExperiment lists these same three names, so a new statistic has to be added
// in both places.
bool isControlStatistic(std::string_view statistic) {
    return statistic == "firing_rate" || statistic == "spike_count" || statistic == "isi_variance";
}

// Sorted in IEEE total order, so a NaN among the values cannot break the sort; NaN never equals
// anything, so it is never a repeat.
bool repeatsAValue(std::vector<double> values) {
    // The values are a copy, so sorting leaves the declared order alone. Equal values end up side
    // by side: 0.1, 0.3, 0.1 becomes 0.1, 0.1, 0.3 and is caught. Minus zero and plus zero also
    // sort next to each other and compare equal, so they count as a repeat.
    std::sort(values.begin(), values.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    return std::adjacent_find(values.begin(), values.end()) != values.end();
}

// The end of the last stimulus named `name` that has segments, or nothing without one.
std::optional<std::int64_t> lastSegmentEnd(const std::vector<StimulusDecl>& stimuli, std::string_view name) {
    // Takes the end of the last listed segment, not the largest end; the two agree when the
    // segments are in order, which checkStimulusSegments demands.
    std::optional<std::int64_t> end;
    for (const StimulusDecl& stimulus : stimuli) {
        if (stimulus.name == name && !stimulus.segments.empty()) {
            end = stimulus.segments.back().end;
        }
    }
    return end;
}

}  // namespace

// All stimulus names are gathered before the first experiment is checked, so the order of
// declarations in the source does not matter. The sets hold views into the program's strings,
// which must stay unchanged until the function ends.
void SemanticAnalyzer::checkExperiments() {
    std::set<std::string_view> stimulusNames;
    for (const StimulusDecl& stimulus : program.stimuli) {
        if (!stimulusNames.insert(stimulus.name).second) {
            error(joinText({"duplicitni stimulus '", stimulus.name, "'"}));
        }
        checkStimulusSegments(stimulus);
    }
    std::set<std::string_view> experimentNames;
    std::set<std::string_view> usedStimuli;
    for (const ExperimentDecl& experiment : program.experiments) {
        // A duplicate is reported but still checked in full, so its other mistakes show up in the
        // same run.
        if (!experimentNames.insert(experiment.name).second) {
            error(joinText({"duplicitni experiment '", experiment.name, "'"}));
        }
        checkExperiment(experiment, stimulusNames);
        usedStimuli.insert(experiment.stimulus);
    }
    // Must follow the loop over experiments, since only then is the set of used stimuli complete.
    // An unused stimulus is only a warning.
    for (const StimulusDecl& stimulus : program.stimuli) {
        if (!usedStimuli.contains(stimulus.name)) {
            warning(joinText({"stimulus '", stimulus.name, "' nepouziva zadny experiment"}));
        }
    }
}

void SemanticAnalyzer::checkStimulusSegments(const StimulusDecl& stimulus) {
    const std::string label = scopeLabel("stimulus", stimulus.name);
    if (stimulus.segments.empty()) {
        error(label + ": zadny segment");
        return;
    }
    // Starting from 0 makes the first segment obey the same rule as the others: it has to begin at
    // time 0. With segments 0 to 100 and 100 to 250 all is well; a second start of 80 overlaps and
    // one of 120 leaves a gap.
    std::int64_t previousEnd = 0;
    for (const StimulusSegment& segment : stimulus.segments) {
        const std::string prefix = joinText({label, " segment '", segment.name, "': "});
        // The cases exclude each other, so a segment gets at most one finding, and a reversed or
        // zero-length segment is not also compared with its predecessor.
        if (segment.start >= segment.end) {
            error(prefix + "konec musi byt za zacatkem");
        } else if (segment.start < previousEnd) {
            error(prefix + "prekryva predchozi");
        } else if (segment.start > previousEnd) {
            error(prefix + "mezera v case; deklaruj explicitni blank");
        }
        // Moves on even after a finding, so each segment is measured against its direct
        // predecessor. With 0 to 100, 120 to 200 and 200 to 300 only the middle one is reported.
        previousEnd = segment.end;
    }
}

// No test returns early, so all findings of an experiment come out together. Tests for missing and
// malformed text are chained instead, so an empty hypothesis or stimulus is reported once.
void SemanticAnalyzer::checkExperiment(const ExperimentDecl& experiment,
                                       const std::set<std::string_view>& stimulusNames) {
    const std::string label = scopeLabel("experiment", experiment.name);
    if (experiment.hypothesis.empty()) {
        error(label + ": chybi 'hypothesis'");
    } else if (!isHypothesisName(experiment.hypothesis)) {
        error(joinText({label, ": 'hypothesis' musi mit tvar H<n>, ne '", experiment.hypothesis, "'"}));
    }
    if (experiment.stimulus.empty()) {
        error(label + ": chybi 'stimulus'");
    } else if (!stimulusNames.contains(experiment.stimulus)) {
        error(joinText({label, ": neznamy stimulus '", experiment.stimulus, "'"}));
    }
    // The experiment's own seed or the program-wide one is enough; the finding needs both to be
    // absent.
    if (!experiment.seed.has_value() && !program.seed.has_value()) {
        error(label + ": chybi 'seed' (ani globalni neni deklarovany)");
    }
    if (experiment.trials < 1) {
        error(label + ": 'trials' musi byt aspon 1");
    }
    checkExperimentBranches(experiment, label);
    for (const ControlMatch& control : experiment.controls) {
        if (!isControlStatistic(control.statistic)) {
            error(joinText({label, ": neznama kontrolovana statistika '", control.statistic,
                            "' (firing_rate|spike_count|isi_variance)"}));
        }
        // The tolerance is a fraction, so 0.05 means 5 % and 1.0 is the highest allowed. The range
        // is written as a negated condition so that a NaN, which fails both comparisons, is
        // reported too.
        if (!(control.tolerance > 0.0 && control.tolerance <= 1.0)) {
            error(label + ": tolerance musi byt v (0, 100 %]");
        }
    }
    if (experiment.metrics.empty()) {
        error(label + ": zadna metrika; prvni deklarovana je primarni");
    }
    NameSet metrics;
    // The order of the metrics carries meaning, since the first one is the primary, so the set is
    // used only to find repeats.
    for (const std::string& metric : experiment.metrics) {
        if (!metrics.insert(metric).second) {
            error(joinText({label, ": duplicitni metrika '", metric, "'"}));
        }
    }
    if (experiment.prediction.empty()) {
        error(label + ": chybi 'prediction' (pre-registrace)");
    }
    if (experiment.nullResult.empty()) {
        error(label + ": chybi 'null' (pre-registrace)");
    }
    if (experiment.falsification.empty()) {
        error(label + ": chybi 'falsification' (pre-registrace)");
    }
    if (experiment.sweep.has_value()) {
        checkSweep(*experiment.sweep, label);
    }
    checkForkTime(experiment, label);
}

void SemanticAnalyzer::checkExperimentBranches(const ExperimentDecl& experiment, std::string_view label) {
    NameSet branches;
    // A branch without interventions is a control and any other is an intervention; the
    // conditional below picks which of the two flags to set. A branch with a repeated name still
    // sets its flag.
    bool hasControl = false;
    bool hasIntervention = false;
    for (const BranchDecl& branch : experiment.branches) {
        if (!branches.insert(branch.name).second) {
            error(joinText({label, ": duplicitni vetev '", branch.name, "'"}));
        }
        (branch.interventions.empty() ? hasControl : hasIntervention) = true;
    }
    if (!hasControl) {
        error(joinText({label, ": chybi kontrolni vetev (vetev bez zasahu)"}));
    }
    // A sweep supplies the comparison by itself, so it can replace the intervention branch. It
    // does not replace the control branch, which is demanded above in either case.
    if (!hasIntervention && !experiment.sweep.has_value()) {
        error(joinText({label, ": chybi intervencni vetev nebo sweep; neni co srovnavat"}));
    }
}

void SemanticAnalyzer::checkSweep(const SweepDecl& sweep, std::string_view label) {
    if (sweep.seeds < 1) {
        error(joinText({label, ": 'seeds' musi byt aspon 1"}));
    }
    if (sweep.axes.empty()) {
        error(joinText({label, ": sweep bez parametru"}));
    }
    NameSet axes;
    for (const SweepAxis& axis : sweep.axes) {
        if (!axes.insert(axis.name).second) {
            error(joinText({label, ": duplicitni osa sweepu '", axis.name, "'"}));
        }
        // Fewer than two covers an axis with no values as well as one with a single value.
        if (axis.values.size() < 2) {
            error(joinText({label, ": osa '", axis.name, "' ma jednu hodnotu; to neni sweep"}));
        }
        if (repeatsAValue(axis.values)) {
            error(joinText({label, ": osa '", axis.name, "' opakuje hodnotu"}));
        }
    }
    // One or two seeds are accepted with this warning, while zero or fewer gets it on top of the
    // error above.
    if (sweep.seeds < 3) {
        warning(joinText({label, ": sweep pres ", std::to_string(sweep.seeds),
                          " seed(y) nedava rozdeleni; interval spolehlivosti bude nedefinovany"}));
    }
}

// The fork must lie inside the whole run: the stimulus repeated `trials` times. A run too long for
// 64-bit nanoseconds is a finding of its own.
void SemanticAnalyzer::checkForkTime(const ExperimentDecl& experiment, std::string_view label) {
    // Zero stands for no known end. It stays that way when no stimulus of that name has segments,
    // and the last test below then skips the upper limit.
    std::int64_t stimulusEnd = 0;
    const std::optional<std::int64_t> segmentEnd = lastSegmentEnd(program.stimuli, experiment.stimulus);
    bool overflows = false;
    if (segmentEnd.has_value()) {
        // The builtin returns true when the product does not fit and then stores a wrapped value,
        // so stimulusEnd must not be used after an overflow. A stimulus ending at 2000000000 with
        // 10 trials gives a run of 20000000000 nanoseconds.
        overflows = __builtin_mul_overflow(*segmentEnd, experiment.trials, &stimulusEnd);
    }
    if (overflows) {
        error(joinText({label, ": delka stimulu krat 'trials' presahuje rozsah casu"}));
    }
    // A negative time is how a missing fork shows up here, so 0 is a valid fork at the very start.
    // The end itself is outside: for a run of 1000 the latest fork is 999. The upper limit applies
    // only to a positive, non-overflowed end, so an unknown stimulus or a trial count below 1 does
    // not cause a second, misleading finding.
    if (experiment.forkAt < 0) {
        error(joinText({label, ": chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu"}));
    } else if (!overflows && stimulusEnd >= 1 && experiment.forkAt >= stimulusEnd) {
        error(joinText({label, ": 'fork at' lezi za koncem stimulu"}));
    }
}

}  // namespace Trelvik::Core::Quelna
