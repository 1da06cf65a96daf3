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
        consumedCount_ -= consumed_[head_];
    }
}

void OutcomeEligibility::compact(bool now) {
    const std::size_t held = candidates_.size() - head_;
    if (consumedCount_ > 0 && (now || 2 * consumedCount_ >= held)) {
        std::size_t kept = head_;
        for (std::size_t i = head_; i < candidates_.size(); ++i) {
            if (consumed_[i] != 0) {
                continue;
            }
            if (kept != i) {
                candidates_[kept] = std::move(candidates_[i]);
                edgeKey_[kept] = edgeKey_[i];
                consumed_[kept] = 0;
            }
            ++kept;
        }
        candidates_.resize(kept);
        edgeKey_.resize(kept);
        consumed_.resize(kept);
        consumedCount_ = 0;
    }
    if (head_ == 0 || (!now && head_ < candidates_.size() - head_)) {
        return;
    }
    const auto drop = static_cast<std::ptrdiff_t>(head_);
    candidates_.erase(candidates_.begin(), candidates_.begin() + drop);
    edgeKey_.erase(edgeKey_.begin(), edgeKey_.begin() + drop);
    consumed_.erase(consumed_.begin(), consumed_.begin() + drop);
    head_ = 0;
}

void OutcomeEligibility::appendColumns(std::span<const PlasticityUpdate> updates) {
    for (const PlasticityUpdate& update : updates) {
        edgeKey_.push_back(static_cast<std::uint16_t>(update.edge));
    }
    consumed_.resize(edgeKey_.size(), 0);
}

void OutcomeEligibility::addCandidates(std::span<const PlasticityUpdate> updates) {
    const auto before = candidateBefore;
    compact();
    const std::size_t held = candidates_.size();
    candidates_.insert(candidates_.end(), updates.begin(), updates.end());
    if (!sorted_) {
        stableSortUpdates(candidates_, timeEdgeSide);
        sorted_ = true;
        edgeKey_.clear();
        consumed_.clear();
        appendColumns(candidates_);
        return;
    }
    // New candidates usually all come after the held ones, which are then left where they are.
    stableSortUpdates(candidates_, timeEdgeSide, held);
    appendColumns(std::span(candidates_).subspan(held));
    const auto middle = candidates_.begin() + static_cast<std::ptrdiff_t>(held);
    if (held > head_ && middle != candidates_.end() && before(*middle, *(middle - 1))) {
        // A merge moves held candidates: the marks and the expired prefix go first.
        compact(true);
        const auto first = candidates_.begin();
        const auto mid = candidates_.end() - static_cast<std::ptrdiff_t>(updates.size());
        std::inplace_merge(first, mid, candidates_.end(), before);
        edgeKey_.clear();
        consumed_.clear();
        appendColumns(candidates_);
    }
}

void OutcomeEligibility::expire(ModelTime now) {
    checkNotBefore(now, "eligibility expiry precedes a pending candidate");
    const auto expired = [&](const PlasticityUpdate& candidate) { return pastHorizon(now, candidate.time); };
    if (!sorted_) {
        std::erase_if(candidates_, expired);
        edgeKey_.clear();
        consumed_.clear();
        appendColumns(candidates_);
        return;
    }
    // In time order the expired candidates are the oldest ones, a prefix.
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(head_);
    advanceHead(static_cast<std::size_t>(std::partition_point(first, candidates_.end(), expired) -
                                         candidates_.begin()));
    compact();
}

std::vector<PlasticityUpdate> OutcomeEligibility::credit(ModelTime now, std::span<const EdgeId> edges) {
    checkNotBefore(now, "outcome precedes a pending eligibility candidate");
    std::vector<EdgeId> credited(edges.begin(), edges.end());
    std::sort(credited.begin(), credited.end());
    credited.erase(std::unique(credited.begin(), credited.end()), credited.end());
    return sorted_ ? creditInOrder(now, credited) : creditAnyOrder(now, credited);
}

// The candidates past the horizon are the expired prefix; the credited ones are marked, not moved.
std::vector<PlasticityUpdate> OutcomeEligibility::creditInOrder(ModelTime now,
                                                                std::span<const EdgeId> credited) {
    const auto expired = [&](const PlasticityUpdate& candidate) { return pastHorizon(now, candidate.time); };
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(head_);
    advanceHead(static_cast<std::size_t>(std::partition_point(first, candidates_.end(), expired) -
                                         candidates_.begin()));
    // A filter over the low 16 bits of the credited edges (2^16 bits, 8 KB, within the first-level
    // cache) leaves a lineage walk's few hundred edges under one candidate in a hundred to look up.
    std::array<std::uint64_t, std::size_t{1} << 10> filter{};
    for (const EdgeId edge : credited) {
        const auto key = static_cast<std::uint16_t>(edge);
        filter[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
    std::vector<PlasticityUpdate> emitted;
    for (std::size_t i = head_; i < candidates_.size(); ++i) {
        const std::uint16_t key = edgeKey_[i];
        if ((filter[key >> 6] & (std::uint64_t{1} << (key & 63))) == 0 || consumed_[i] != 0 ||
            !std::binary_search(credited.begin(), credited.end(), candidates_[i].edge)) {
            continue;
        }
        emitted.push_back(creditedChange(candidates_[i], now, tau_));
        consumed_[i] = 1;
        ++consumedCount_;
    }
    compact();
    return emitted;
}

// Kept candidates move up over the consumed and dropped ones, keeping their order.
std::vector<PlasticityUpdate> OutcomeEligibility::creditAnyOrder(ModelTime now,
                                                                 std::span<const EdgeId> credited) {
    std::vector<PlasticityUpdate> emitted;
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
    edgeKey_.clear();
    consumed_.clear();
    appendColumns(candidates_);
    return emitted;
}

Blob OutcomeEligibility::saveCheckpoint() const {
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
    if (!readMagic(cursor, kOutcomeEligibilityMagic) || !readWord(cursor, tau) ||
        !readWord(cursor, horizon) || tau != tau_ || horizon != horizon_) {
        return false;
    }
    std::vector<PlasticityUpdate> candidates;
    std::vector<CreditRecord> credits;
    if (!readVector(cursor, candidates, kPackedUpdateBytes, readPackedUpdate) ||
        !readCreditSection(cursor, credits)) {
        return false;
    }
    sorted_ = std::is_sorted(candidates.begin(), candidates.end(), candidateBefore);
    candidates_ = std::move(candidates);
    head_ = 0;
    consumedCount_ = 0;
    edgeKey_.clear();
    consumed_.clear();
    appendColumns(candidates_);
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
    ModelTime age = 0;
    // An age beyond the int64 range (a restored candidate far in the past) is past any horizon.
    return __builtin_sub_overflow(now, proposed, &age) || age > horizon_;
}

}  // namespace Trelvik::Core::Jorv
