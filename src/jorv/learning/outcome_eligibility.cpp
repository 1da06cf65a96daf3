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

}  // namespace

OutcomeEligibility::OutcomeEligibility(ModelTime tau, ModelTime horizon) : tau_(tau), horizon_(horizon) {
    if (tau_ <= 0 || horizon_ <= 0) {
        throw InvalidOutcomeEligibility("outcome eligibility tau and horizon must be positive");
    }
}

void OutcomeEligibility::addCandidates(std::span<const PlasticityUpdate> updates) {
    const auto before = candidateBefore;
    const std::size_t held = candidates_.size();
    candidates_.insert(candidates_.end(), updates.begin(), updates.end());
    if (!sorted_) {
        stableSortUpdates(candidates_, timeEdgeSide);
        sorted_ = true;
        return;
    }
    // New candidates usually all come after the held ones, which are then left where they are.
    stableSortUpdates(candidates_, timeEdgeSide, held);
    const auto middle = candidates_.begin() + static_cast<std::ptrdiff_t>(held);
    if (held > 0 && middle != candidates_.end() && before(*middle, *(middle - 1))) {
        std::inplace_merge(candidates_.begin(), middle, candidates_.end(), before);
    }
}

void OutcomeEligibility::expire(ModelTime now) {
    checkNotBefore(now, "eligibility expiry precedes a pending candidate");
    const auto expired = [&](const PlasticityUpdate& candidate) { return pastHorizon(now, candidate.time); };
    if (!sorted_) {
        std::erase_if(candidates_, expired);
        return;
    }
    // In time order the expired candidates are the oldest ones, a prefix.
    candidates_.erase(candidates_.begin(),
                      std::partition_point(candidates_.begin(), candidates_.end(), expired));
}

std::vector<PlasticityUpdate> OutcomeEligibility::credit(ModelTime now, std::span<const EdgeId> edges) {
    checkNotBefore(now, "outcome precedes a pending eligibility candidate");
    std::vector<EdgeId> credited(edges.begin(), edges.end());
    std::sort(credited.begin(), credited.end());
    credited.erase(std::unique(credited.begin(), credited.end()), credited.end());

    // Kept candidates move up over the consumed and dropped ones, keeping their order.
    std::vector<PlasticityUpdate> emitted;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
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
        // The age is formed in integers; within the horizon it cannot overflow.
        PlasticityUpdate change = candidate;
        change.time = now;
        change.delta = candidate.delta *
                       std::exp(-static_cast<double>(now - candidate.time) / static_cast<double>(tau_));
        emitted.push_back(change);
    }
    candidates_.resize(kept);
    return emitted;
}

Blob OutcomeEligibility::saveCheckpoint() const {
    Blob bytes;
    bytes.reserve(48 + kPackedUpdateBytes * candidates_.size() + kCreditRecordBytes * credits_.size());
    appendMagic(bytes, kOutcomeEligibilityMagic);
    appendWord(bytes, tau_);
    appendWord(bytes, horizon_);
    appendVector(bytes, candidates_, appendPackedUpdate);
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
    credits_ = std::move(credits);
    return true;
}

void OutcomeEligibility::checkNotBefore(ModelTime now, const char* message) const {
    // In time order the last candidate is the latest.
    const std::span<const PlasticityUpdate> latest =
        sorted_ && !candidates_.empty() ? std::span(candidates_).last(1) : std::span(candidates_);
    for (const PlasticityUpdate& candidate : latest) {
        if (now < candidate.time) {
            throw InvalidOutcomeEligibility(message);
        }
    }
}

bool OutcomeEligibility::pastHorizon(ModelTime now, ModelTime proposed) const {
    ModelTime age = 0;
    // An age beyond the int64 range (a restored candidate far in the past) is past any horizon.
    return __builtin_sub_overflow(now, proposed, &age) || age > horizon_;
}

}  // namespace Trelvik::Core::Jorv
