/*
 * Exercises OutcomeEligibility, which holds proposed weight changes until an outcome credits some
 * of them or they grow older than the horizon. Candidates enter through addCandidates and are kept
 * in time, edge and side order; credit takes out those on the named edges and returns them scaled
 * by exp(-age / tau), while expire just drops old ones. Credit and expiry must not be called with
 * a time before a held candidate. A plain model run beside the class checks its results over many
 * windows, and the blob tests fix the packed "OUTELI1" layout and what a load refuses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/learning/outcome_eligibility.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr ModelTime kMs = 1'000'000;

// The context repeats the edge, time and side of the update, since a credit later changes the
// outer time and delta while the context still shows when the change was proposed.
PlasticityUpdate candidate(EdgeId edge, ModelTime time, double delta,
                           UpdateSide side = UpdateSide::postsynaptic) {
    PlasticityUpdate update;
    update.edge = edge;
    update.time = time;
    update.side = side;
    update.delta = delta;
    update.context.edge = edge;
    update.context.presynaptic = 3;
    update.context.postsynaptic = 4;
    update.context.time = time;
    update.context.weight = 0.25;
    update.context.ruleKind = PlasticityRuleKind::pair;
    update.context.side = side;
    return update;
}

// tau 40 ms and horizon 120 ms, as the engine from artifacts uses them by default.
OutcomeEligibility standard() {
    return OutcomeEligibility(40 * kMs, 120 * kMs);
}

TEST(OutcomeEligibility, NeedsAPositiveTauAndHorizonButNotTauWithinTheHorizon) {
    const std::string message = "outcome eligibility tau and horizon must be positive";
    // Zero and negative values are refused for either argument. A tau of 200 ms with a horizon of
    // 100 ms passes, so no order between the two may be assumed.
    EXPECT_EQ(errorOf<InvalidOutcomeEligibility>([] { OutcomeEligibility(0, 100); }), message);
    EXPECT_EQ(errorOf<InvalidOutcomeEligibility>([] { OutcomeEligibility(100, -1); }), message);
    EXPECT_EQ(errorOf<InvalidOutcomeEligibility>([] { OutcomeEligibility(200 * kMs, 100 * kMs); }),
              "<no error>");
}

TEST(OutcomeEligibility, KeepsCandidatesSortedByTimeEdgeAndSide) {
    OutcomeEligibility eligibility = standard();
    eligibility.addCandidates(std::vector{candidate(5, 2 * kMs, 0.1), candidate(9, 1 * kMs, 0.2)});
    // The second batch holds candidates that belong before those of the first, so appending alone
    // would give the wrong order. The two postsynaptic entries at 2 ms on edge 5 have equal keys,
    // and 0.1 stays ahead of 0.5 because it was added earlier.
    eligibility.addCandidates(std::vector{candidate(5, 2 * kMs, 0.3, UpdateSide::presynaptic),
                                          candidate(5, 1 * kMs, 0.4), candidate(5, 2 * kMs, 0.5)});
    std::vector<double> deltas;
    for (const PlasticityUpdate& update : eligibility.candidates()) {
        deltas.push_back(update.delta);
    }
    // (1 ms, 5), (1 ms, 9), then at 2 ms on edge 5 the presynaptic side first, equal keys in given order.
    EXPECT_EQ(deltas, (std::vector{0.4, 0.2, 0.3, 0.1, 0.5}));
}

TEST(OutcomeEligibility, CreditsAttributedCandidatesDecayedByTheirAge) {
    OutcomeEligibility eligibility = standard();
    const PlasticityUpdate proposed = candidate(7, 10 * kMs, 0.01);
    eligibility.addCandidates(
        std::vector{proposed, candidate(8, 10 * kMs, 0.02), candidate(9, 20 * kMs, 0.03)});

    // Edge 7 is named twice but its candidate is credited once, and edge 3 has no candidate and
    // adds nothing.
    const std::vector<EdgeId> edges{7, 7, 3};
    const std::vector<PlasticityUpdate> credited = eligibility.credit(50 * kMs, edges);

    ASSERT_EQ(credited.size(), 1u);
    EXPECT_EQ(credited[0].edge, 7u);
    // The credited change is dated at the outcome, 50 ms. Its age of 40 ms equals tau, so 0.01 is
    // scaled by exp(-1) to about 0.00368. Credited candidates leave the list; 8 and 9 were not
    // named and stay.
    EXPECT_EQ(credited[0].time, 50 * kMs);
    EXPECT_EQ(credited[0].delta, 0.01 * std::exp(-1.0));
    EXPECT_EQ(credited[0].side, proposed.side);
    EXPECT_EQ(credited[0].context, proposed.context);
    ASSERT_EQ(eligibility.candidates().size(), 2u);
    EXPECT_EQ(eligibility.candidates()[0].edge, 8u);
    EXPECT_EQ(eligibility.candidates()[1].edge, 9u);
}

// Alone among three candidates, and among enough others that the credit follows the chain of edges alike
// in their low 16 bits rather than reading every candidate.
TEST(OutcomeEligibility, CreditsOnlyTheEdgeNamedAmongEdgesAlikeInTheirLowBits) {
    // Adding 1 << 16 or 1 << 40 to 7 leaves the low 16 bits at 7, so these ids can be told apart
    // only by comparing the whole EdgeId.
    const EdgeId alike = 7 + (EdgeId{1} << 16);
    for (const std::size_t others : {std::size_t{0}, std::size_t{40}}) {
        OutcomeEligibility eligibility = standard();
        eligibility.addCandidates(std::vector{candidate(7, 10 * kMs, 0.01), candidate(alike, 10 * kMs, 0.02),
                                              candidate(7 + (EdgeId{1} << 40), 10 * kMs, 0.03)});
        std::vector<PlasticityUpdate> later;
        for (std::size_t i = 0; i < others; ++i) {
            later.push_back(candidate(100 + i, 11 * kMs, 0.04));
        }
        // A second candidate on the named edge comes after the others, so the credit has to
        // collect both the one from 10 ms and the one from 12 ms, in time order. Of the 4 + others
        // candidates, 2 + others remain.
        later.push_back(candidate(alike, 12 * kMs, 0.05));
        eligibility.addCandidates(later);
        const std::vector<PlasticityUpdate> credited = eligibility.credit(12 * kMs, std::vector<EdgeId>{alike});
        ASSERT_EQ(credited.size(), 2u) << others;
        EXPECT_EQ(credited[0].edge, alike);
        EXPECT_EQ(credited[0].context.time, 10 * kMs);
        EXPECT_EQ(credited[1].context.time, 12 * kMs);
        EXPECT_EQ(eligibility.candidates().size(), 2 + others);
    }
}

TEST(OutcomeEligibility, DecaysCreditWithThePlatformExponential) {
    // An age at which the platform's exponential and the portable one round differently.
    ModelTime age = 0;
    // Searches in steps of 1000 units up to the horizon for an age where the two exponentials
    // differ in their last bits. With such an age the exact comparison below would fail if the
    // credit used portableExp.
    for (ModelTime a = 1000; a <= 120 * kMs; a += 1000) {
        const double x = -static_cast<double>(a) / static_cast<double>(40 * kMs);
        if (std::exp(x) != portableExp(x)) {
            age = a;
            break;
        }
    }
    if (age == 0) {
        GTEST_SKIP() << "the platform exponential agrees with the portable one on every age tried";
    }
    OutcomeEligibility eligibility = standard();
    // With a time of 0 and a delta of 1.0, the age equals the credit time and the credited delta
    // is the decay factor itself.
    eligibility.addCandidates(std::vector{candidate(1, 0, 1.0)});
    const std::vector<EdgeId> edges{1};
    const std::vector<PlasticityUpdate> credited = eligibility.credit(age, edges);
    ASSERT_EQ(credited.size(), 1u);
    EXPECT_EQ(credited[0].delta, std::exp(-static_cast<double>(age) / static_cast<double>(40 * kMs)));
}

TEST(OutcomeEligibility, DropsCandidatesPastTheHorizonWhenCreditingAndExpiring) {
    OutcomeEligibility crediting = standard();
    crediting.addCandidates(std::vector{candidate(7, 10 * kMs, 0.01)});
    const std::vector<EdgeId> edges{7};
    // The age is 121 ms against a horizon of 120 ms, so the candidate yields no credit although
    // its edge is named, and it is removed all the same.
    EXPECT_TRUE(crediting.credit(131 * kMs, edges).empty());
    EXPECT_TRUE(crediting.candidates().empty());

    OutcomeEligibility expiring = standard();
    expiring.addCandidates(std::vector{candidate(1, 9 * kMs, 0.1), candidate(2, 10 * kMs, 0.2)});
    // At 130 ms the candidate from 9 ms is 121 ms old and goes, while the one from 10 ms is
    // exactly 120 ms old and stays: the horizon itself still counts as inside.
    expiring.expire(130 * kMs);
    ASSERT_EQ(expiring.candidates().size(), 1u);
    EXPECT_EQ(expiring.candidates()[0].edge, 2u);
}

TEST(OutcomeEligibility, RefusesAnOutcomeOrExpiryBeforeAPendingCandidate) {
    OutcomeEligibility eligibility = standard();
    eligibility.addCandidates(std::vector{candidate(1, 1 * kMs, 0.1), candidate(2, 10 * kMs, 0.2)});
    const auto before = eligibility.candidates();
    const std::vector<EdgeId> edges{1, 2};
    // The candidate of edge 1 is older than 5 ms and could be credited, but the one at 10 ms lies
    // in the future. The check must come before anything is taken out, so both candidates are
    // still held after the throw.
    EXPECT_EQ(errorOf<InvalidOutcomeEligibility>([&] { eligibility.credit(5 * kMs, edges); }),
              "outcome precedes a pending eligibility candidate");
    EXPECT_EQ(errorOf<InvalidOutcomeEligibility>([&] { eligibility.expire(5 * kMs); }),
              "eligibility expiry precedes a pending candidate");
    EXPECT_EQ(eligibility.candidates(), before);
}

// Credits mark what they consume and expiry moves past the oldest, with the list compacted now and then;
// over a random run of windows (some proposing changes older than the held ones, some restored from a
// blob) every credit and every candidate list must be what the plain rule gives: sort, drop past the
// horizon, take the credited edges out in order.
TEST(OutcomeEligibility, MarkedCreditsAndMovedExpiryMatchThePlainRule) {
    // Reference model with one sorted vector and no shortcuts. It rebuilds the list at each
    // credit, which is slow but easy to verify, and its arithmetic must match the class bit for
    // bit because the results are compared exactly.
    struct Plain {
        std::vector<PlasticityUpdate> held;
        bool past(ModelTime now, const PlasticityUpdate& c) const { return now - c.time > 120 * kMs; }
        void add(const std::vector<PlasticityUpdate>& updates) {
            held.insert(held.end(), updates.begin(), updates.end());
            // The sort must be stable: candidates with equal time, edge and side keep the order in
            // which they were added, and that order decides the order of the credits.
            std::stable_sort(held.begin(), held.end(), [](const PlasticityUpdate& a, const PlasticityUpdate& b) {
                return std::tie(a.time, a.edge, a.side) < std::tie(b.time, b.edge, b.side);
            });
        }
        std::vector<PlasticityUpdate> credit(ModelTime now, const std::vector<EdgeId>& edges) {
            std::vector<PlasticityUpdate> out;
            std::vector<PlasticityUpdate> kept;
            for (const PlasticityUpdate& c : held) {
                if (past(now, c)) {
                    continue;
                }
                if (std::find(edges.begin(), edges.end(), c.edge) == edges.end()) {
                    kept.push_back(c);
                    continue;
                }
                PlasticityUpdate change = c;
                change.time = now;
                change.delta = c.delta * std::exp(-static_cast<double>(now - c.time) / (40.0 * kMs));
                out.push_back(change);
            }
            held = kept;
            return out;
        }
    };
    // The fixed seed makes each run see the same sequence of draws from the generator.
    std::mt19937_64 random(17);
    std::uniform_int_distribution<EdgeId> edge(0, 3000);
    OutcomeEligibility eligibility = standard();
    Plain plain;
    std::size_t creditedTotal = 0;
    for (ModelTime window = 0; window < 400; ++window) {
        const ModelTime start = window * kMs;
        std::vector<PlasticityUpdate> updates;
        // Windows 5, 42, 79 and so on propose changes about 30 ms back, which must be sorted in
        // among those already held. In window 5 that time would be negative, so it is raised to 0.
        const bool late = window % 37 == 5;
        for (int i = 0; i < 60; ++i) {
            const ModelTime at = late ? start - 30 * kMs + i : start + static_cast<ModelTime>(random() % kMs);
            // In every third window the edges fall in 0 to 39, the range the credits draw from, so
            // many are taken out. Otherwise they spread over 0 to 2999 and mostly wait for expiry,
            // which tests both ways of leaving the list.
            updates.push_back(candidate(edge(random) % (window % 3 == 0 ? 40 : 3000), std::max<ModelTime>(at, 0),
                                        0.001 * static_cast<double>(i + 1),
                                        i % 2 == 0 ? UpdateSide::presynaptic : UpdateSide::postsynaptic));
        }
        eligibility.addCandidates(updates);
        plain.add(updates);
        const ModelTime end = start + kMs;
        // Three credits at the same time follow each other, so the later ones must pass over what
        // the earlier ones consumed. The end of the window is not before any candidate added so
        // far, as credit requires.
        for (int fire = 0; fire < 3; ++fire) {
            std::vector<EdgeId> edges;
            for (int k = 0; k < 40; ++k) {
                edges.push_back(edge(random) % 40);
            }
            const std::vector<PlasticityUpdate> credited = eligibility.credit(end, edges);
            ASSERT_EQ(credited, plain.credit(end, edges)) << "window " << window;
            creditedTotal += credited.size();
        }
        eligibility.expire(end);
        std::erase_if(plain.held, [&](const PlasticityUpdate& c) { return plain.past(end, c); });
        ASSERT_EQ(eligibility.candidates(), plain.held) << "window " << window;
        // Every 50 windows the object is replaced by one restored from its blob, and the run goes
        // on with that. Consumed or expired entries must therefore not reappear through a save.
        if (window % 50 == 49) {
            OutcomeEligibility restored = standard();
            ASSERT_TRUE(restored.loadCheckpoint(eligibility.saveCheckpoint()));
            ASSERT_EQ(restored.saveCheckpoint(), eligibility.saveCheckpoint());
            eligibility = restored;
        }
    }
    // Guards against a run in which nearly all credits are empty and the comparisons would prove
    // little.
    EXPECT_GT(creditedTotal, 1000u);
}

// --- "OUTELI1" blob -----------------------------------------------------------------------------------

std::string textAt(const Blob& bytes, std::size_t at, std::size_t length) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Writes the low byte first whatever the machine's byte order, as the blob's words are expected to
// be stored.
void appendLe64(Blob& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A saved object's blob with two credit records appended in place of its empty credit list.
Blob withCredits(Blob bytes) {
    // The last 8 bytes of a blob without credits are its credit count of zero. They are replaced
    // by a count of 2 and ten words numbered 1 to 10, five per record, so the last word of the
    // second record is 10. The input must have an empty credit list.
    bytes.resize(bytes.size() - 8);
    appendLe64(bytes, 2);
    for (std::uint64_t word = 1; word <= 10; ++word) {
        appendLe64(bytes, word);
    }
    return bytes;
}

TEST(OutcomeEligibilityBlob, AnEmptyObjectSavesItsHeaderAndAnEmptyCreditSection) {
    const Blob bytes = standard().saveCheckpoint();
    // 32 bytes of header, an 8-byte section tag and an 8-byte credit count of zero make 48; there
    // are no candidate records between header and tag.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(textAt(bytes, 0, 8), std::string("OUTELI1\n"));
    EXPECT_EQ(textAt(bytes, 32, 8), "10TIDERC");
}

TEST(OutcomeEligibilityBlob, StoresCandidatesPackedAndRestoresThemAsStored) {
    OutcomeEligibility saved = standard();
    PlasticityUpdate update = candidate(0x0102, 3 * kMs, 0.5);
    update.context.presynapticLastSpike = -7;
    update.context.postsynapticPhase = 1.25;
    update.context.inhibitory = 1;
    saved.addCandidates(std::vector{update});
    const Blob bytes = saved.saveCheckpoint();
    // One candidate adds 108 bytes, starting at offset 32. The edge id 0x0102 appears as 02 then
    // 01, low byte first.
    ASSERT_EQ(bytes.size(), 48u + 108u);
    EXPECT_EQ(bytes[32], 0x02);
    EXPECT_EQ(bytes[33], 0x01);
    EXPECT_EQ(bytes[48], 1);  // side
    double delta = 0.0;
    // The delta starts at byte 17 of the record, directly behind the one-byte side and without
    // padding. It is therefore unaligned and has to be copied out rather than read through a
    // double pointer.
    std::memcpy(&delta, bytes.data() + 49, 8);
    EXPECT_EQ(delta, 0.5);
    EXPECT_EQ(bytes[32 + 105], 1);  // inhibitory byte
    EXPECT_EQ(bytes[32 + 106], static_cast<std::uint8_t>(PlasticityRuleKind::pair));
    EXPECT_EQ(textAt(bytes, 32 + 108, 8), "10TIDERC");

    // Restored candidates keep their stored order, sorted or not.
    OutcomeEligibility unsorted = standard();
    unsorted.addCandidates(std::vector{candidate(1, 2 * kMs, 0.1), candidate(2, 1 * kMs, 0.2)});
    Blob swapped = unsorted.saveCheckpoint();
    // Saving gives the sorted order, edge 2 at 1 ms and then edge 1 at 2 ms. Exchanging the two
    // 108-byte records makes a blob out of time order, which a load accepts and saves again
    // unchanged.
    std::swap_ranges(swapped.begin() + 32, swapped.begin() + 32 + 108, swapped.begin() + 32 + 108);

    OutcomeEligibility restored = standard();
    ASSERT_TRUE(restored.loadCheckpoint(bytes));
    EXPECT_EQ(restored.candidates(), saved.candidates());
    // Loading into an object that already holds candidates replaces them; it does not add to them.
    ASSERT_TRUE(restored.loadCheckpoint(swapped));
    ASSERT_EQ(restored.candidates().size(), 2u);
    EXPECT_EQ(restored.candidates()[0].edge, 1u);
    EXPECT_EQ(restored.saveCheckpoint(), swapped);
    // The next addition sorts them with the new ones.
    restored.addCandidates(std::vector{candidate(3, 1 * kMs, 0.3)});
    std::vector<EdgeId> edges;
    for (const PlasticityUpdate& u : restored.candidates()) {
        edges.push_back(u.edge);
    }
    EXPECT_EQ(edges, (std::vector<EdgeId>{2, 3, 1}));
}

TEST(OutcomeEligibilityBlob, ReadsTheCreditListAndAcceptsABlobCutAfterTheCandidates) {
    OutcomeEligibility saved = standard();
    saved.addCandidates(std::vector{candidate(4, 1 * kMs, 0.1)});
    const Blob full = withCredits(saved.saveCheckpoint());

    OutcomeEligibility restored = standard();
    ASSERT_TRUE(restored.loadCheckpoint(full));
    ASSERT_EQ(restored.credits().size(), 2u);
    EXPECT_EQ(restored.credits()[1].words[4], 10u);
    EXPECT_EQ(restored.saveCheckpoint(), full);

    // The cut falls after the header and the single candidate, before the section tag. Such a blob
    // counts as complete with no credits, and the two credits from the load before must be gone.
    const std::size_t cut = 32 + 108;
    ASSERT_TRUE(restored.loadCheckpoint(std::span(full).first(cut)));
    EXPECT_TRUE(restored.credits().empty());
    EXPECT_EQ(restored.candidates(), saved.candidates());
}

TEST(OutcomeEligibilityBlob, RefusesForeignOrDamagedBlobsAndKeepsItsState) {
    OutcomeEligibility saved = standard();
    saved.addCandidates(std::vector{candidate(4, 1 * kMs, 0.1)});
    const Blob full = withCredits(saved.saveCheckpoint());

    Blob wrongTag = full;
    // Offset 140 is the first byte of the section tag, right behind the one candidate, and
    // flipping a single bit there is enough for a refusal.
    wrongTag[32 + 108] ^= 1;
    Blob trailing = full;
    trailing.push_back(0);
    Blob badMagic = full;
    badMagic[7] = '1';
    const struct {
        const char* what;
        OutcomeEligibility reader;
        Blob bytes;
    } cases[] = {
        {"another horizon", OutcomeEligibility(40 * kMs, 100 * kMs), full},
        {"another tau", OutcomeEligibility(41 * kMs, 120 * kMs), full},
        {"magic without its line feed", standard(), badMagic},
        {"another section tag", standard(), wrongTag},
        {"a byte after the credit list", standard(), trailing},
    };
    for (const auto& c : cases) {
        OutcomeEligibility reader = c.reader;
        // Gives the reader a candidate of its own, so that a load which cleared the state before
        // failing would differ from the blob saved here.
        reader.addCandidates(std::vector{candidate(9, 0, 0.9)});
        const Blob before = reader.saveCheckpoint();
        EXPECT_FALSE(reader.loadCheckpoint(c.bytes)) << c.what;
        EXPECT_EQ(reader.saveCheckpoint(), before) << c.what;
    }

    // Every cut is refused except the one right after the candidates.
    OutcomeEligibility reader = standard();
    const Blob before = reader.saveCheckpoint();
    for (std::size_t length = 0; length < full.size(); ++length) {
        // The full blob has 236 bytes. Length 140 is the accepted form without a credit section;
        // any shorter or longer cut ends inside the header, the candidate, the tag, the count or
        // the credit records.
        if (length == 32 + 108) {
            continue;
        }
        EXPECT_FALSE(reader.loadCheckpoint(std::span(full).first(length))) << length << " bytes";
        EXPECT_EQ(reader.saveCheckpoint(), before) << length << " bytes";
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
