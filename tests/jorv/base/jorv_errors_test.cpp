/*
 * Checks which standard exception each engine error can be caught as, and that its message
 * survives copying. One template throws a copy of the given class and turns the handler that
 * catches it into a name; a table then compares that name with the expected base. Code that
 * catches by standard type depends on these bases, so changing one here changes which handlers
 * run.
 */
#include "jorv/base/jorv_errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Trelvik::Core::Jorv {
namespace {

// The standard base an exception class is caught as, checking that a copy keeps the message.
template <typename Error>
std::string baseOf() {
    const Error original(std::string("the message"));
    // The copy is thrown rather than the original, so the text checked in the handlers has gone
    // through the copy constructor.
    const Error copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    // Handlers are tried in order, and out_of_range and invalid_argument both derive from
    // logic_error, so they must come first; otherwise InvalidSynapse would report "logic_error".
    // An error outside these four families escapes the function.
    try {
        throw copy;
    } catch (const std::out_of_range& error) {
        return std::string(error.what()) == "the message" ? "out_of_range" : "lost message";
    } catch (const std::invalid_argument& error) {
        return std::string(error.what()) == "the message" ? "invalid_argument" : "lost message";
    } catch (const std::logic_error& error) {
        return std::string(error.what()) == "the message" ? "logic_error" : "lost message";
    } catch (const std::runtime_error& error) {
        // Classes derived from a narrower runtime error, such as std::overflow_error, would also
        // end up here and report "runtime_error".
        return std::string(error.what()) == "the message" ? "runtime_error" : "lost message";
    }
}

TEST(JorvErrors, EachClassDerivesFromItsStandardBase) {
    const struct {
        const char* name;
        // Filled while the table is built, so every throw has happened before the loop compares
        // anything.
        std::string base;
        const char* expected;
    } cases[] = {
        {"WindowEngineError", baseOf<WindowEngineError>(), "logic_error"},
        {"InvalidLookahead", baseOf<InvalidLookahead>(), "invalid_argument"},
        {"LookaheadViolation", baseOf<LookaheadViolation>(), "logic_error"},
        {"CausalityViolation", baseOf<CausalityViolation>(), "runtime_error"},
        {"TimeOverflow", baseOf<TimeOverflow>(), "runtime_error"},
        {"InvalidSynapse", baseOf<InvalidSynapse>(), "invalid_argument"},
        {"SynapseRoutingViolation", baseOf<SynapseRoutingViolation>(), "out_of_range"},
        {"IncompatibleCheckpoint", baseOf<IncompatibleCheckpoint>(), "runtime_error"},
        {"InvalidIntervention", baseOf<InvalidIntervention>(), "invalid_argument"},
        {"InvalidModality", baseOf<InvalidModality>(), "invalid_argument"},
        {"InvalidPhaseModulation", baseOf<InvalidPhaseModulation>(), "invalid_argument"},
        {"InvalidPlasticity", baseOf<InvalidPlasticity>(), "invalid_argument"},
        {"InvalidPrediction", baseOf<InvalidPrediction>(), "invalid_argument"},
        {"InvalidLearningControl", baseOf<InvalidLearningControl>(), "invalid_argument"},
        {"InvalidWorkspace", baseOf<InvalidWorkspace>(), "invalid_argument"},
        {"InvalidOscillator", baseOf<InvalidOscillator>(), "invalid_argument"},
        {"InvalidReturnTrace", baseOf<InvalidReturnTrace>(), "invalid_argument"},
        {"InvalidOutcomeEligibility", baseOf<InvalidOutcomeEligibility>(), "invalid_argument"},
        {"BrokenCausalTrace", baseOf<BrokenCausalTrace>(), "logic_error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.base, c.expected) << c.name;
    }
    // The template above constructs from a std::string; this covers construction from a C string.
    EXPECT_STREQ(TimeOverflow("from a C string").what(), "from a C string");
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
