/*
 * Drives an ErrorChannelSet through its public calls and compares the exact message of each
 * refusal, with "<no error>" standing for a call that throws nothing. The index that add returns
 * is what every later call uses to name a channel. Errors come in through restoreObservations, and
 * drive, signedError and surpriseGain then combine them per neuron. Table cases build a fresh set
 * each, so one case can't affect the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/error_channel_set.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

// NaN answers false to every ordered comparison, so a bare "value < 0" check would let it through.
// The tables therefore use it alongside infinity and plain out-of-range numbers.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default strength and clamp pass every check in add, so a test states only the values it is
// about. Strength may be negative, while clamp must be above zero.
PredictionChannel channelOn(std::string name, std::vector<NodeId> targets, double strength = -0.5,
                            double clamp = 1.0) {
    PredictionChannel channel;
    channel.name = std::move(name);
    channel.targets = std::move(targets);
    channel.strength = strength;
    channel.clamp = clamp;
    return channel;
}

// The channel is the index that add returned, not a neuron id.
ErrorObservation observed(std::uint64_t channel, double error) {
    ErrorObservation observation;
    observation.channel = channel;
    observation.error = error;
    return observation;
}

TEST(ErrorChannelSet, ChecksEachChannelInOrder) {
    // Starts from a channel that add accepts, so a refusal comes only from what the case changes.
    // Where a case breaks two fields, the expected message belongs to the one checked first.
    const auto with = [](auto change) {
        PredictionChannel channel = channelOn("local", {0});
        change(channel);
        return channel;
    };
    const struct {
        PredictionChannel channel;
        const char* message;
    } cases[] = {
        {with([](PredictionChannel& c) {
             c.name.clear();
             c.targets.clear();
         }),
         "error channel needs a name"},
        {with([](PredictionChannel& c) {
             // The name is refused before the missing targets are noticed. A longer name that
             // merely starts with a forbidden one, global_error_left, is accepted.
             c.name = "global";
             c.targets.clear();
         }),
         "a global error scalar is forbidden; declare local channels instead"},
        {with([](PredictionChannel& c) { c.name = "global_error"; }),
         "a global error scalar is forbidden; declare local channels instead"},
        {with([](PredictionChannel& c) { c.name = "global_error_left"; }), "<no error>"},
        {with([](PredictionChannel& c) {
             c.targets.clear();
             c.precision = kNan;
         }),
         "error channel acts on no local circuit"},
        {with([](PredictionChannel& c) {
             c.precision = kNan;
             c.strength = kInf;
         }),
         "precision must be finite and >= 0"},
        {with([](PredictionChannel& c) { c.precision = -1.0; }), "precision must be finite and >= 0"},
        {with([](PredictionChannel& c) { c.precision = 0.0; }), "<no error>"},
        {with([](PredictionChannel& c) {
             // Strength is checked before clamp, so the zero clamp goes unreported here. The next
             // case shows that it is refused by itself.
             c.strength = kInf;
             c.clamp = 0.0;
         }),
         "error strength must be finite"},
        {with([](PredictionChannel& c) { c.clamp = 0.0; }), "error clamp must be finite and > 0"},
        {with([](PredictionChannel& c) { c.clamp = kNan; }), "error clamp must be finite and > 0"},
    };
    for (const auto& c : cases) {
        // All the cases but the renamed ones share the name "local", which a reused set would
        // refuse as a duplicate.
        ErrorChannelSet set;
        EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.add(c.channel); }), c.message) << c.channel.name;
        // A refused channel must not stay behind in the set, so the count is 0 after any error.
        EXPECT_EQ(set.channelCount(), std::string(c.message) == "<no error>" ? 1u : 0u);
    }
}

TEST(ErrorChannelSet, IndexesChannelsByInsertionAndRefusesDuplicatesAndUnknownIndexes) {
    ErrorChannelSet set;
    EXPECT_EQ(set.add(channelOn("a", {0})), 0u);
    EXPECT_EQ(set.add(channelOn("b", {1})), 1u);
    // The targets differ from those of the first "a", so the name alone makes a duplicate. The
    // refused call leaves "b" at index 1.
    EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.add(channelOn("a", {2})); }),
              "duplicate error channel 'a'");
    EXPECT_EQ(set.find("b"), 1u);
    EXPECT_EQ(set.find("c"), std::nullopt);
    // Two channels were stored, so 2 is the first index past the end.
    EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.channel(2); }), "unknown error channel");
    EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.error(2); }), "unknown error channel");
    EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.attachPredictor(2, {}); }), "unknown error channel");
}

TEST(ErrorChannelSet, ChecksAnExplicitPredictorInOrderAndTakesOthersAsGiven) {
    // Two sources with two weights form a valid explicit predictor, and the kind keeps its
    // default.
    const auto with = [](auto change) {
        Predictor predictor;
        predictor.sourcePopulation = {1, 2};
        predictor.weights = {0.5, -0.5};
        change(predictor);
        return predictor;
    };
    const struct {
        Predictor predictor;
        const char* message;
    } cases[] = {
        {with([](Predictor& p) { p.weights = {kNan}; }), "predictor readout shape mismatch"},
        {with([](Predictor& p) {
             // With both lists empty the sizes agree, 0 and 0, so the shape check passes and the
             // empty population is what gets reported, ahead of the NaN bias.
             p.sourcePopulation.clear();
             p.weights.clear();
             p.bias = kNan;
         }),
         "an explicit predictor needs a source population"},
        {with([](Predictor& p) {
             p.weights[1] = kInf;
             p.bias = kNan;
         }),
         "predictor weights must be finite"},
        {with([](Predictor& p) { p.bias = kNan; }), "predictor bias must be finite"},
        {with([](Predictor& p) { p.bias = 0.25; }), "<no error>"},
        {with([](Predictor& p) {
             // No weights against two sources would be a shape mismatch for the default kind. Kind
             // 1 skips that check and is taken as given.
             p.kind = 1;
             p.weights.clear();
         }),
         "<no error>"},
    };
    for (const auto& c : cases) {
        ErrorChannelSet set;
        set.add(channelOn("a", {0}));
        EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.attachPredictor(0, c.predictor); }), c.message);
        const bool taken = std::string(c.message) == "<no error>";
        EXPECT_EQ(set.predictor(0) == c.predictor, taken) << c.message;
    }
}

TEST(ErrorChannelSet, ValidatesANewPrecisionBeforeStoringIt) {
    ErrorChannelSet set;
    set.add(channelOn("a", {0}));
    // Storing 0.25 first gives the refused call below a distinct value to preserve.
    set.setPrecision(0, 0.25);
    EXPECT_EQ(set.channel(0).precision, 0.25);
    EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.setPrecision(0, -0.5); }),
              "precision must be finite and >= 0");
    EXPECT_EQ(set.channel(0).precision, 0.25);
}

TEST(ErrorChannelSet, TakesTheLatestObservationOfAChannelAsItsError) {
    ErrorChannelSet set;
    set.add(channelOn("a", {0}));
    set.add(channelOn("b", {0}));
    EXPECT_EQ(set.error(0), std::nullopt);
    // Channel 0 appears twice, and the later entry in the list wins: -0.25, although 0.5 is
    // larger. Both channels target neuron 0, yet each keeps its own error.
    set.restoreObservations({observed(0, 0.5), observed(1, 9.0), observed(0, -0.25)}, {0.5, 1.0});
    ASSERT_TRUE(set.error(0));
    EXPECT_EQ(set.error(0)->error, -0.25);
    EXPECT_EQ(set.error(1)->error, 9.0);
}

TEST(ErrorChannelSet, SumsDriveBoundAndGainOverTheChannelsThatTargetANeuron) {
    ErrorChannelSet set;
    // Neuron 1 is targeted by all three channels, neuron 0 by "a" alone, neuron 2 by "c" alone and
    // neuron 3 by none.
    set.add(channelOn("a", {0, 1}, -0.5, 2.0));
    set.add(channelOn("b", {1}, 0.25, 1.0));
    set.add(channelOn("c", {1, 2}, 3.0, 0.5));

    // Without errors only the bound counts; a neuron no channel targets has none.
    EXPECT_EQ(set.drive(1), 0.0);
    // Each channel adds the magnitude of its strength times its clamp, so the -0.5 of "a" counts
    // as 0.5: 1.0 + 0.25 + 1.5 = 2.75.
    EXPECT_EQ(set.bound(1), 0.5 * 2.0 + 0.25 * 1.0 + 3.0 * 0.5);
    EXPECT_EQ(set.bound(3), 0.0);
    EXPECT_EQ(set.surpriseGain(1, 2.0), 1.0);

    set.restoreObservations({observed(0, 0.5), observed(2, -0.125)}, {0.5, 1.0});
    // Channel "b" has no observation and adds nothing: -0.25 - 0.375 = -0.625. Both errors lie
    // inside their clamps, 2.0 and 0.5. The inputs are all exact binary fractions, so comparing
    // doubles with EXPECT_EQ is sound.
    EXPECT_EQ(set.drive(1), 0.5 * -0.5 + -0.125 * 3.0);
    EXPECT_EQ(set.drive(0), 0.5 * -0.5);
    EXPECT_EQ(set.signedError(1), 0.5 + -0.125);
    // The gain sums magnitudes, so errors of opposite sign don't cancel as they do in signedError:
    // 1 + 2 * 0.625 = 2.25, against a signed sum of 0.375.
    EXPECT_EQ(set.surpriseGain(1, 2.0), 1.0 + 2.0 * (0.5 + 0.125));
    EXPECT_EQ(set.surpriseGain(1, 0.0), 1.0);
    for (const double bad : {-1.0, kNan, kInf}) {
        EXPECT_EQ(errorOf<InvalidPrediction>([&] { set.surpriseGain(1, bad); }),
                  "plasticity sensitivity must be finite and >= 0");
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
