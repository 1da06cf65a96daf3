#pragma once
// OutcomeEligibility: weight changes that wait for an outcome. Proposed changes become candidates that
// stay eligible for `horizon` nanoseconds; an outcome credits the candidates on the synapses it is
// attributed to, each with its change decayed by its age (time constant `tau`), and candidates that are
// never credited expire. The object owns its candidates and the credit list that its blob carries.
//
// credit and expire throw before they change anything; loadCheckpoint never throws and changes nothing
// when it returns false.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "jorv/base/blob_writer.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/learning/plasticity_update.hpp"

namespace Trelvik::Core::Jorv {

// Saved and restored; nothing here gives the five words a meaning.
struct CreditRecord {
    std::array<std::uint64_t, 5> words{};

    friend bool operator==(const CreditRecord&, const CreditRecord&) = default;
};

class OutcomeEligibility {
public:
    // Throws InvalidOutcomeEligibility unless both are positive; tau may exceed the horizon.
    OutcomeEligibility(ModelTime tau, ModelTime horizon);

    // Appends, then stable-sorts every candidate by time, edge and side.
    void addCandidates(std::span<const PlasticityUpdate> updates);
    // Drops the candidates more than the horizon older than `now`; one exactly that old stays. Throws
    // when a candidate is later than `now`.
    void expire(ModelTime now);
    // Credits the candidates on `edges` (in any order, repeats allowed) at `now`: each comes back, in
    // candidate order, with time `now` and its delta times exp(-age / tau), and is consumed. Candidates
    // past the horizon are dropped on the way. Throws when a candidate is later than `now`.
    std::vector<PlasticityUpdate> credit(ModelTime now, std::span<const EdgeId> edges);

    ModelTime tau() const { return tau_; }
    ModelTime horizon() const { return horizon_; }
    // Sorted by time, edge and side, unless restored from a blob (then in stored order).
    std::vector<PlasticityUpdate> candidates() const;
    const std::vector<CreditRecord>& credits() const { return credits_; }

    Blob saveCheckpoint() const;
    // All or nothing: refuses another tau or horizon, a cut candidate list, a section other than the
    // credit section and trailing bytes. Candidates are taken as stored.
    bool loadCheckpoint(std::span<const std::uint8_t> bytes);

private:
    // A credit naming fewer edges than one in kChainShare of the held candidates follows their chains;
    // a larger one reads the candidates in order.
    static constexpr std::size_t kChainShare = 16;
    static constexpr std::size_t kKeys = std::size_t{1} << 16;

    // Throws when any candidate is later than `now`.
    void checkNotBefore(ModelTime now, const char* message) const;
    bool pastHorizon(ModelTime now, ModelTime proposed) const;
    std::vector<PlasticityUpdate> creditInOrder(ModelTime now, std::span<const EdgeId> credited);
    std::vector<PlasticityUpdate> creditAnyOrder(ModelTime now, std::span<const EdgeId> credited);
    // The positions of the held candidates on the credited edges, ascending.
    std::vector<std::size_t> creditedPositions(std::span<const EdgeId> credited) const;
    // Moves head_ to `to`, forgetting the consumed marks it passes.
    void advanceHead(std::size_t to);
    // Drops the expired prefix once it outweighs what is held.
    void dropExpired();
    // Drops the expired prefix and the consumed candidates.
    void compactAll();
    void appendColumns(std::size_t from);
    void rebuildColumns();

    ModelTime tau_;
    ModelTime horizon_;
    // The candidates are the entries of candidates_[head_...] not marked consumed: expiry moves head_
    // past the oldest and a credit marks what it consumed, instead of moving every kept candidate.
    // Candidate i has serial dropped_ + i. Candidates whose EdgeIds agree in their low 16 bits form a
    // chain: previous_ holds, for each, the serial + 1 of the one before it (0 for none), and
    // latestOfKey_ the serial + 1 of each chain's latest; a credit walks its edges' chains back to head_
    // instead of reading every candidate. consumed_ runs beside candidates_.
    std::vector<PlasticityUpdate> candidates_;
    std::vector<std::uint64_t> previous_;
    std::vector<std::uint8_t> consumed_;
    std::vector<std::uint64_t> latestOfKey_;
    std::uint64_t dropped_ = 0;
    std::size_t head_ = 0;
    // Consumed marks at or after head_.
    std::size_t consumedCount_ = 0;
    // Whether candidates_ is in (time, edge, side) order: always, except after restoring a blob that
    // was not. Crediting and expiry keep the order; without it nothing is ever marked consumed.
    bool sorted_ = true;
    std::vector<CreditRecord> credits_;
};

}  // namespace Trelvik::Core::Jorv
