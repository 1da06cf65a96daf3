/*
 * Holds proposed weight changes as candidates until an outcome arrives, then emits those of the
 * credited edges, shrunk by their age. The candidates lie in one vector with the parallel columns
 * consumed_ and previous_, and head_ marks the end of the expired prefix. While the list is in
 * time order, crediting sets marks and can find entries through chains by edge. A list restored
 * out of order takes paths that move entries, until addCandidates sorts it.
 */
#include "jorv/learning/outcome_eligibility.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv/learning/learning_context_record.hpp"
#include "jorv/learning/outcome_eligibility_format.hpp"
#include "jorv/learning/plasticity_update_order.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// The order of the candidate list: time, then edge, then side.
bool candidateBefore(const PlasticityUpdate& a, const PlasticityUpdate& b) {
    return timeEdgeSide(a) < timeEdgeSide(b);
}

void appendPackedUpdate(Blob& bytes, const PlasticityUpdate& update) {
    appendWord(bytes, update.edge);
    appendWord(bytes, update.time);
    appendByte(bytes, static_cast<std::uint8_t>(update.side));
    appendWord(bytes, update.delta);
    appendLearningContext(bytes, update.context);
}

bool readPackedUpdate(BlobCursor& cursor, PlasticityUpdate& out) {
    if (cursor.remaining() < kPackedUpdateBytes) {
        return false;
    }
    PlasticityUpdate update;
    std::uint8_t side = 0;
    readWord(cursor, update.edge);
    readWord(cursor, update.time);
    readByte(cursor, side);
    readWord(cursor, update.delta);
    readLearningContext(cursor, update.context);
    update.side = static_cast<UpdateSide>(side);
    out = update;
    return true;
}

bool readCreditRecord(BlobCursor& cursor, CreditRecord& out) {
    if (cursor.remaining() < kCreditRecordBytes) {
        return false;
    }
    for (std::uint64_t& word : out.words) {
        readWord(cursor, word);
    }
    return true;
}

// The credit section is optional: a blob may end right after the candidates.
bool readCreditSection(BlobCursor& cursor, std::vector<CreditRecord>& out) {
    if (cursor.atEnd()) {
        out.clear();
        return true;
    }
    std::uint64_t tag = 0;
    return readWord(cursor, tag) && tag == kCreditSectionTag &&
           readVector(cursor, out, kCreditRecordBytes, readCreditRecord) && cursor.atEnd();
}

// The age is formed in integers; within the horizon it cannot overflow.
PlasticityUpdate creditedChange(const PlasticityUpdate& candidate, ModelTime now, ModelTime tau) {
    // The copy keeps edge, side and context; only time and delta change. With an age equal to tau,
    // a delta of 0.5 becomes 0.5 * exp(-1), about 0.184.
    PlasticityUpdate change = candidate;
    change.time = now;
    change.delta =
        candidate.delta * std::exp(-static_cast<double>(now - candidate.time) / static_cast<double>(tau));
    return change;
}

}  // namespace

OutcomeEligibility::OutcomeEligibility(ModelTime tau, ModelTime horizon) : tau_(tau), horizon_(horizon) {
    if (tau_ <= 0 || horizon_ <= 0) {
        throw InvalidOutcomeEligibility("outcome eligibility tau and horizon must be positive");
    }
}

std::vector<PlasticityUpdate> OutcomeEligibility::candidates() const {
    std::vector<PlasticityUpdate> held;
    // consumedCount_ covers only entries from head_ on: 10 entries with head_ 3 and 2 marks leave
    // 5.
    held.reserve(candidates_.size() - head_ - consumedCount_);
    for (std::size_t i = head_; i < candidates_.size(); ++i) {
        if (consumed_[i] == 0) {
            held.push_back(candidates_[i]);
        }
    }
    return held;
}

void OutcomeEligibility::advanceHead(std::size_t to) {
    for (; head_ < to; ++head_) {
        // Marks that fall behind head_ leave the count, which keeps the size computed in
        // candidates() right.
        consumedCount_ -= consumed_[head_];
    }
}

// The chains hold serials, which a dropped prefix leaves as they are.
void OutcomeEligibility::dropExpired() {
    // Erasing waits until the prefix is at least half the vector, so it moves no more entries than
    // it drops: of 10 entries, 4 expired ones stay and 5 are erased.
    if (head_ == 0 || head_ < candidates_.size() - head_) {
        return;
    }
    const auto drop = static_cast<std::ptrdiff_t>(head_);
    candidates_.erase(candidates_.begin(), candidates_.begin() + drop);
    previous_.erase(previous_.begin(), previous_.begin() + drop);
    consumed_.erase(consumed_.begin(), consumed_.begin() + drop);
    // Serial and index are tied by serial = dropped_ + index + 1, so dropped_ must grow by exactly
    // the erased count. With dropped_ 0, serial 8 is at index 7; after 5 are dropped it is at
    // index 2.
    dropped_ += head_;
    head_ = 0;
}

void OutcomeEligibility::compactAll() {
    std::size_t kept = 0;
    for (std::size_t i = head_; i < candidates_.size(); ++i) {
        if (consumed_[i] == 0) {
            candidates_[kept++] = std::move(candidates_[i]);
        }
    }
    candidates_.resize(kept);
    head_ = 0;
    rebuildColumns();
}

void OutcomeEligibility::appendColumns(std::size_t from) {
    if (latestOfKey_.empty()) {
        latestOfKey_.assign(kKeys, 0);
    }
    for (std::size_t i = from; i < candidates_.size(); ++i) {
        // Edges share a chain when their low 16 bits agree, as 3 and 65539 do. previous_ gets the
        // serial of the chain's former latest entry; serials start at 1, so 0 means there is none.
        std::uint64_t& latest = latestOfKey_[static_cast<std::uint16_t>(candidates_[i].edge)];
        previous_.push_back(latest);
        latest = dropped_ + i + 1;
    }
    consumed_.resize(candidates_.size(), 0);
}

// Clearing the marks would bring consumed candidates back, so each caller first makes sure that
// candidates_ holds none.
void OutcomeEligibility::rebuildColumns() {
    previous_.clear();
    consumed_.clear();
    latestOfKey_.clear();
    consumedCount_ = 0;
    appendColumns(0);
}

void OutcomeEligibility::addCandidates(std::span<const PlasticityUpdate> updates) {
    const auto before = candidateBefore;
    dropExpired();
    const std::size_t held = candidates_.size();
    candidates_.insert(candidates_.end(), updates.begin(), updates.end());
    // A list restored out of order is sorted as a whole once, after which the in-order paths
    // apply.
    if (!sorted_) {
        stableSortUpdates(candidates_, timeEdgeSide);
        sorted_ = true;
        rebuildColumns();
        return;
    }
    // New candidates usually all come after the held ones, which are then left where they are.
    stableSortUpdates(candidates_, timeEdgeSide, held);
    const auto middle = candidates_.begin() + static_cast<std::ptrdiff_t>(held);
    // Only the first new and the last held entry need comparing, as both runs are sorted. An equal
    // key does not count as before, so it is appended after the held one.
    if (held > head_ && middle != candidates_.end() && before(*middle, *(middle - 1))) {
        // A merge moves held candidates: the marks and the expired prefix go first.
        std::vector<PlasticityUpdate> added(middle, candidates_.end());
        // consumed_ has no entries for the new candidates yet, so they are set aside before
        // compactAll reads it for the whole list.
        candidates_.resize(held);
        compactAll();
        const std::size_t kept = candidates_.size();
        candidates_.insert(candidates_.end(), added.begin(), added.end());
        std::inplace_merge(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(kept),
                           candidates_.end(), before);
        rebuildColumns();
        return;
    }
    appendColumns(held);
}

void OutcomeEligibility::expire(ModelTime now) {
    // The check throws before anything has changed.
    checkNotBefore(now, "eligibility expiry precedes a pending candidate");
    const auto expired = [&](const PlasticityUpdate& candidate) { return pastHorizon(now, candidate.time); };
    if (!sorted_) {
        std::erase_if(candidates_, expired);
        rebuildColumns();
        return;
    }
    // In time order the expired candidates are the oldest ones, a prefix.
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(head_);
    advanceHead(static_cast<std::size_t>(std::partition_point(first, candidates_.end(), expired) -
                                         candidates_.begin()));
    dropExpired();
}

std::vector<PlasticityUpdate> OutcomeEligibility::credit(ModelTime now, std::span<const EdgeId> edges) {
    checkNotBefore(now, "outcome precedes a pending eligibility candidate");
    // The searches need a sorted list, and an edge named twice would have its chain walked twice
    // and its candidates emitted twice.
    std::vector<EdgeId> credited(edges.begin(), edges.end());
    std::sort(credited.begin(), credited.end());
    credited.erase(std::unique(credited.begin(), credited.end()), credited.end());
    return sorted_ ? creditInOrder(now, credited) : creditAnyOrder(now, credited);
}

std::vector<std::size_t> OutcomeEligibility::creditedPositions(std::span<const EdgeId> credited) const {
    std::vector<std::size_t> positions;
    // Many credited edges are served by one pass with a binary search per entry, few by following
    // their chains; kChainShare sets where the choice turns.
    if (credited.size() * kChainShare >= candidates_.size() - head_) {
        for (std::size_t i = head_; i < candidates_.size(); ++i) {
            if (consumed_[i] == 0 && std::binary_search(credited.begin(), credited.end(), candidates_[i].edge)) {
                positions.push_back(i);
            }
        }
        return positions;
    }
    // A chain runs back through ever older serials; those before head_ are past the horizon.
    const std::uint64_t oldest = dropped_ + head_;
    for (const EdgeId edge : credited) {
        // The walk ends at 0 or at a serial before head_. With dropped_ 5 and head_ 2, oldest is 7
        // and the entry at head_ has serial 8, which maps back to index 8 - 1 - 5 = 2.
        for (std::uint64_t next = latestOfKey_[static_cast<std::uint16_t>(edge)]; next > oldest;) {
            const auto i = static_cast<std::size_t>(next - 1 - dropped_);
            // A chain can hold other edges with the same low 16 bits, hence the full comparison.
            if (consumed_[i] == 0 && candidates_[i].edge == edge) {
                positions.push_back(i);
            }
            next = previous_[i];
        }
    }
    // Chains yield positions edge by edge and newest first; sorting restores the list order, which
    // the full pass gives as well.
    std::sort(positions.begin(), positions.end());
    return positions;
}

// The candidates past the horizon are the expired prefix; the credited ones are marked, not moved.
std::vector<PlasticityUpdate> OutcomeEligibility::creditInOrder(ModelTime now,
                                                                std::span<const EdgeId> credited) {
    const auto expired = [&](const PlasticityUpdate& candidate) { return pastHorizon(now, candidate.time); };
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(head_);
    // head_ moves first so that creditedPositions no longer sees expired candidates.
    advanceHead(static_cast<std::size_t>(std::partition_point(first, candidates_.end(), expired) -
                                         candidates_.begin()));
    std::vector<PlasticityUpdate> emitted;
    for (const std::size_t i : creditedPositions(credited)) {
        emitted.push_back(creditedChange(candidates_[i], now, tau_));
        consumed_[i] = 1;
        ++consumedCount_;
    }
    // Erasing shifts the indices, so it waits until the loop has used them.
    dropExpired();
    return emitted;
}

// Kept candidates move up over the consumed and dropped ones, keeping their order.
std::vector<PlasticityUpdate> OutcomeEligibility::creditAnyOrder(ModelTime now,
                                                                 std::span<const EdgeId> credited) {
    std::vector<PlasticityUpdate> emitted;
    // No entry is marked in this mode, so consumed_ is not consulted. With edges 7, 8, 9 listed
    // and 8 credited, 9 moves up to second place.
    std::size_t kept = head_;
    for (std::size_t i = head_; i < candidates_.size(); ++i) {
        const PlasticityUpdate& candidate = candidates_[i];
        if (pastHorizon(now, candidate.time)) {
            continue;
        }
        if (!std::binary_search(credited.begin(), credited.end(), candidate.edge)) {
            if (kept != i) {
                candidates_[kept] = candidate;
            }
            ++kept;
            continue;
        }
        emitted.push_back(creditedChange(candidate, now, tau_));
    }
    candidates_.resize(kept);
    rebuildColumns();
    return emitted;
}

Blob OutcomeEligibility::saveCheckpoint() const {
    // Only pending candidates are saved; expired and consumed entries, marks and chains are not.
    const std::vector<PlasticityUpdate> held = candidates();
    Blob bytes;
    bytes.reserve(48 + kPackedUpdateBytes * held.size() + kCreditRecordBytes * credits_.size());
    appendMagic(bytes, kOutcomeEligibilityMagic);
    appendWord(bytes, tau_);
    appendWord(bytes, horizon_);
    appendWord(bytes, static_cast<std::uint64_t>(held.size()));
    for (const PlasticityUpdate& candidate : held) {
        appendPackedUpdate(bytes, candidate);
    }
    appendWord(bytes, kCreditSectionTag);
    appendVector(bytes, credits_, [](Blob& out, const CreditRecord& record) {
        for (const std::uint64_t word : record.words) {
            appendWord(out, word);
        }
    });
    return bytes;
}

bool OutcomeEligibility::loadCheckpoint(std::span<const std::uint8_t> bytes) {
    BlobCursor cursor(bytes);
    ModelTime tau = 0;
    ModelTime horizon = 0;
    // tau and horizon are compared, not adopted: a blob saved with other values is refused.
    if (!readMagic(cursor, kOutcomeEligibilityMagic) || !readWord(cursor, tau) ||
        !readWord(cursor, horizon) || tau != tau_ || horizon != horizon_) {
        return false;
    }
    // Both lists are decoded into locals first, so a refused blob leaves this object unchanged.
    std::vector<PlasticityUpdate> candidates;
    std::vector<CreditRecord> credits;
    if (!readVector(cursor, candidates, kPackedUpdateBytes, readPackedUpdate) ||
        !readCreditSection(cursor, credits)) {
        return false;
    }
    // The saved order is tested, not assumed; false sends later calls down the any-order paths.
    sorted_ = std::is_sorted(candidates.begin(), candidates.end(), candidateBefore);
    candidates_ = std::move(candidates);
    head_ = 0;
    rebuildColumns();
    credits_ = std::move(credits);
    return true;
}

void OutcomeEligibility::checkNotBefore(ModelTime now, const char* message) const {
    // In time order the last pending candidate is the latest.
    for (std::size_t i = candidates_.size(); i > head_; --i) {
        if (consumed_[i - 1] != 0) {
            continue;
        }
        if (now < candidates_[i - 1].time) {
            throw InvalidOutcomeEligibility(message);
        }
        if (sorted_) {
            return;
        }
    }
}

bool OutcomeEligibility::pastHorizon(ModelTime now, ModelTime proposed) const {
    // An age equal to the horizon still counts: with horizon 100, age 100 stays and 101 is past.
    ModelTime age = 0;
    // An age beyond the int64 range (a restored candidate far in the past) is past any horizon.
    return __builtin_sub_overflow(now, proposed, &age) || age > horizon_;
}

}  // namespace Trelvik::Core::Jorv
