#pragma once
// The exception classes of the spiking substrate. Each carries only its message (a lower-case English
// sentence without a final period) and derives from the standard class that says what kind of fault
// it is: a broken model invariant (logic_error), a lookup that finds nothing (out_of_range), a bad
// option or argument (invalid_argument), or a fault of the run's data (runtime_error).

#include <stdexcept>

namespace Trelvik::Core::Jorv {

class WindowEngineError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class InvalidLookahead : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class LookaheadViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class CausalityViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TimeOverflow : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InvalidSynapse : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class SynapseRoutingViolation : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

class IncompatibleCheckpoint : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InvalidIntervention : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidModality : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidPhaseModulation : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidPlasticity : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidPrediction : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidLearningControl : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidWorkspace : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidOscillator : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidReturnTrace : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InvalidOutcomeEligibility : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class BrokenCausalTrace : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace Trelvik::Core::Jorv
