/*
 * Splits a pushed record into a fixed-size entry plus shared pools of texts and values, and joins
 * them again on reading. A push resolves its text numbers against the last entry, so the new entry
 * may join the list only after that. Entries hold positions, not pointers, so they stay right when
 * a pool grows and moves its storage.
 */
#include "app/io_engine/output_record_log.hpp"

#include <limits>
#include <stdexcept>

namespace Trelvik::Core::Orchestration {

void OutputRecordLog::push(const OutputRecord& record) {
    // An entry counts its values in 32 bits; a larger size would be cut short by the cast below.
    if (record.values.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("output record holds too many values");
    }
    // Numbered first, so that a failure leaves no entry behind; a text kept for nothing is harmless.
    const Entry entry{record.modelTime,
                      record.messageId,
                      record.contentHash,
                      values_.size(),
                      textNumber(&Entry::engine, record.engine),
                      textNumber(&Entry::port, record.port),
                      textNumber(&Entry::connection, record.connection),
                      textNumber(&Entry::provenance, record.provenance),
                      textNumber(&Entry::run, record.run),
                      static_cast<std::uint32_t>(record.values.size())};
    entries_.push_back(entry);
    try {
        values_.insert(values_.end(), record.values.begin(), record.values.end());
    } catch (...) {
        // Without this the entry would claim values that were not stored.
        entries_.pop_back();
        throw;
    }
}

OutputRecord OutputRecordLog::operator[](std::size_t index) const {
    OutputRecord record;
    rebuild(entries_.at(index), record);
    return record;
}

// Only the previous record's same field is compared, so engines a, b, a store three texts, while
// a, a, b store two.
std::uint32_t OutputRecordLog::textNumber(std::uint32_t Entry::*field, const std::string& text) {
    if (!entries_.empty() && texts_[entries_.back().*field] == text) {
        return entries_.back().*field;
    }
    if (texts_.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("output records hold too many texts");
    }
    texts_.push_back(text);
    return static_cast<std::uint32_t>(texts_.size() - 1);
}

void OutputRecordLog::rebuild(const Entry& entry, OutputRecord& record) const {
    record.engine = texts_[entry.engine];
    record.port = texts_[entry.port];
    record.connection = texts_[entry.connection];
    record.modelTime = entry.modelTime;
    record.messageId = entry.messageId;
    record.contentHash = entry.contentHash;
    record.provenance = texts_[entry.provenance];
    record.run = texts_[entry.run];
    // With valuesBegin 4 and valueCount 3, values 4, 5 and 6 are copied; assign also replaces what
    // a reused record held before.
    const auto begin = values_.begin() + static_cast<std::ptrdiff_t>(entry.valuesBegin);
    record.values.assign(begin, begin + entry.valueCount);
}

}  // namespace Trelvik::Core::Orchestration
