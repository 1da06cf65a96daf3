/*
 * Checks how two homeostasis records accept parameters and how they restore snapshots.
 * ConfidenceHomeostasis holds its state by itself, while RoutePrecisionHomeostasis also writes the
 * precision of each group into the channels of an ErrorChannelSet. Both must refuse bad input as a
 * whole: after an error the record, and for routes the channel set too, must read as before. The
 * tables therefore compare the full state after each refusal, not just the message.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/confidence_homeostasis.hpp"
#include "jorv/dynamics/error_channel_set.hpp"
#include "jorv/dynamics/route_precision_homeostasis.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ConfidenceHomeostasis, ChecksItsParametersAndStartsAtTheInitialConfidence) {
    const ConfidenceHomeostasis standard{ConfidenceParameters{}};
    EXPECT_EQ(standard.snapshot().confidence, 1.0);
    EXPECT_EQ(standard.snapshot().runningValue, 0.0);
    EXPECT_TRUE(standard.snapshot().ledger.empty());
    EXPECT_EQ(standard.snapshot().flag, 0);

    const auto with = [](auto change) {
        ConfidenceParameters p;
        change(p);
        return p;
    };
    // Each entry spoils one field of the default parameters. A maximum of 0.2 falls below the
    // default initial confidence of 1.0, and an initial value of 0.2 falls below the default
    // minimum.
    const ConfidenceParameters refused[] = {
        with([](auto& p) { p.alpha = 0.0; }),
        with([](auto& p) { p.alpha = 1.5; }),
        with([](auto& p) { p.eta = -0.1; }),
        with([](auto& p) { p.confidence.minimum = -0.1; }),
        with([](auto& p) { p.confidence.maximum = 0.2; }),
        with([](auto& p) { p.confidence.initial = 0.2; }),
        with([](auto& p) { p.confidence.maximum = kInf; }),
    };
    for (const ConfidenceParameters& p : refused) {
        EXPECT_EQ(errorOf<InvalidPrediction>([&] { ConfidenceHomeostasis record(p); }),
                  "invalid confidence homeostasis specification");
    }
    // The upper end of alpha belongs to its range: 1.0 is accepted, while 0.0 and 1.5 are refused
    // above.
    EXPECT_EQ(errorOf<InvalidPrediction>(
                  [&] { ConfidenceHomeostasis record(with([](auto& p) { p.alpha = 1.0; })); }),
              "<no error>");
}

TEST(ConfidenceHomeostasis, RestoresOnlyFiniteStateWithinTheRange) {
    ConfidenceHomeostasis record{ConfidenceParameters{}};
    // The running value may be negative, as -2.0 shows. The confidence of 0.3 is just inside the
    // default range, since 0.29 is refused below.
    ConfidenceSnapshot good{-2.0, 0.3, {{7, {1, 2, 3, 4, 5, 6}}}, 1};
    record.restore(good);
    EXPECT_EQ(record.snapshot(), good);

    const auto with = [&](auto change) {
        ConfidenceSnapshot s = good;
        // Makes every refused snapshot differ from the stored one in its ledger too, so a restore
        // that copied the ledger before finding the bad value would show up in the comparison.
        s.ledger[0].word = 9;
        change(s);
        return s;
    };
    const struct {
        ConfidenceSnapshot snapshot;
        const char* message;
    } cases[] = {
        {with([](auto& s) { s.runningValue = kNan; }), "confidence snapshot state is invalid"},
        {with([](auto& s) { s.confidence = 0.29; }), "confidence snapshot state is invalid"},
        {with([](auto& s) { s.confidence = kInf; }), "confidence snapshot state is invalid"},
        {with([](auto& s) { s.ledger[0].values[5] = kInf; }), "confidence snapshot ledger is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidPrediction>([&] { record.restore(c.snapshot); }), c.message);
        // The same record serves all the cases, so its state has to survive every refusal in turn.
        EXPECT_EQ(record.snapshot(), good);
    }
}

// GoogleTest builds a new fixture for each test, so the three channels start again at precision
// 1.0 every time.
class RoutePrecisionHomeostasisTest : public ::testing::Test {
protected:
    // Adding in this order gives "a", "b" and "c" the indices 0, 1 and 2, which the group lists
    // below refer to. The name and the target are set because add refuses a channel without them.
    RoutePrecisionHomeostasisTest() {
        for (const char* name : {"a", "b", "c"}) {
            PredictionChannel channel;
            channel.name = name;
            channel.targets = {0};
            channels.add(channel);
        }
    }

    // Reads from the channel set rather than from the record, so it shows what the record really
    // wrote there.
    std::vector<double> precisions() const {
        return {channels.channel(0).precision, channels.channel(1).precision, channels.channel(2).precision};
    }

    ErrorChannelSet channels;
};

TEST_F(RoutePrecisionHomeostasisTest, SetsTheInitialPrecisionOnEveryGroupedChannel) {
    // Channel 0 may belong to both groups. Channel 1 is in neither and keeps its 1.0.
    const RoutePrecisionHomeostasis record(channels, {{0}, {2, 0}}, RoutePrecisionParameters{});
    EXPECT_EQ(precisions(), (std::vector{0.5, 1.0, 0.5}));
    // The snapshot holds one entry per group, not per channel: two here, though the set has three
    // channels.
    EXPECT_EQ(record.snapshot().errors, (std::vector{0.25, 0.25}));
    EXPECT_EQ(record.snapshot().precisions, (std::vector{0.5, 0.5}));
}

TEST_F(RoutePrecisionHomeostasisTest, RefusesBadSpecificationsWithoutTouchingTheChannels) {
    const auto with = [](auto change) {
        RoutePrecisionParameters p;
        change(p);
        return p;
    };
    using Groups = std::vector<std::vector<std::size_t>>;
    // In the case with groups {0}, {} and {9}, the empty group is reported rather than the unknown
    // channel 9 that follows it.
    const struct {
        Groups groups;
        RoutePrecisionParameters parameters;
        const char* message;
    } cases[] = {
        {{}, {}, "invalid route precision homeostasis specification"},
        {{{0}},
         with([](auto& p) { p.targetError = -1.0; }),
         "invalid route precision homeostasis specification"},
        {{{0}}, with([](auto& p) { p.eta = kNan; }), "invalid route precision homeostasis specification"},
        {{{0}},
         with([](auto& p) { p.precision.initial = 2.0; }),
         "invalid route precision homeostasis specification"},
        {{{0}, {}, {9}}, {}, "route precision group must not be empty"},
        {{{0}, {1, 3}}, {}, "unknown error channel"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidPrediction>(
                      [&] { RoutePrecisionHomeostasis record(channels, c.groups, c.parameters); }),
                  c.message);
        // In the last case channels 0 and 1 are valid and only 3 is unknown. Writing precisions
        // while still validating would leave channel 0 at 0.5 here, so all groups must be checked
        // before the first write.
        EXPECT_EQ(precisions(), (std::vector{1.0, 1.0, 1.0})) << c.message;
    }
}

TEST_F(RoutePrecisionHomeostasisTest, RestoresCheckedSnapshotsAndAppliesTheirPrecisions) {
    RoutePrecisionHomeostasis record(channels, {{0, 1}, {2}}, RoutePrecisionParameters{});
    // The values touch the edges: an error of 0.0 is allowed and -0.1 is not, a precision of 1.0
    // is allowed and 1.5 is not. The ledger entry names group 1, the last of the two, so group 2
    // is refused below.
    const RoutePrecisionSnapshot good{{0.0, 3.0}, {0.05, 1.0}, {{1, 4, {1, 2, 3, 4}}}, 1};
    record.restore(good);
    EXPECT_EQ(record.snapshot(), good);
    // The first group spreads its 0.05 over channels 0 and 1, and the second gives 1.0 to channel
    // 2.
    EXPECT_EQ(precisions(), (std::vector{0.05, 0.05, 1.0}));

    const auto with = [&](auto change) {
        RoutePrecisionSnapshot s = good;
        // The flag differs from the stored 1 in every case, so a partly applied snapshot can't
        // pass as the old one.
        s.flag = 0;
        change(s);
        return s;
    };
    const struct {
        RoutePrecisionSnapshot snapshot;
        const char* message;
    } cases[] = {
        {with([](auto& s) { s.errors.push_back(0.0); }), "route precision snapshot shape mismatch"},
        {with([](auto& s) { s.precisions.pop_back(); }), "route precision snapshot shape mismatch"},
        {with([](auto& s) { s.precisions[1] = 1.5; }), "route precision snapshot value is invalid"},
        {with([](auto& s) { s.errors[0] = -0.1; }), "route precision snapshot value is invalid"},
        {with([](auto& s) { s.errors[1] = kInf; }), "route precision snapshot value is invalid"},
        {with([](auto& s) { s.ledger[0].group = 2; }), "route precision snapshot ledger is invalid"},
        {with([](auto& s) { s.ledger[0].values[3] = kNan; }), "route precision snapshot ledger is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidPrediction>([&] { record.restore(c.snapshot); }), c.message);
        EXPECT_EQ(record.snapshot(), good) << c.message;
        // Checked apart from the record, because a restore could keep its own state and still have
        // changed the channels.
        EXPECT_EQ(precisions(), (std::vector{0.05, 0.05, 1.0})) << c.message;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
