#pragma once
// OutputRecordLog: the output records sinks committed, in commit order, kept compact. A run's records
// mostly repeat the texts of the record before them (engine, port, connection, provenance, run), so a
// record names its texts by number and a text is kept again only when it differs from the previous
// record's; the values of all records lie back to back in one array. Records come back whole, as plain
// OutputRecords. Not synchronised: the shared state's mutex guards it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/io_engine/artifact_io_records.hpp"

namespace Trelvik::Core::Orchestration {

class OutputRecordLog {
public:
    void push(const OutputRecord& record);

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // The record at `index` < size(), rebuilt.
    OutputRecord operator[](std::size_t index) const;
    // Calls visit(record) for every record in commit order, rebuilding each into one reused record.
    template <typename Visit>
    void forEach(Visit&& visit) const;

private:
    struct Entry {
        std::int64_t modelTime;
        MessageId messageId;
        std::uint64_t contentHash;
        std::size_t valuesBegin;
        std::uint32_t engine;
        std::uint32_t port;
        std::uint32_t connection;
        std::uint32_t provenance;
        std::uint32_t run;
        std::uint32_t valueCount;
    };

    // The number of `text` as field `field` of the record being pushed.
    std::uint32_t textNumber(std::uint32_t Entry::*field, const std::string& text);
    void rebuild(const Entry& entry, OutputRecord& record) const;

    std::vector<Entry> entries_;
    std::vector<float> values_;
    std::vector<std::string> texts_;
};

template <typename Visit>
void OutputRecordLog::forEach(Visit&& visit) const {
    OutputRecord record;
    for (const Entry& entry : entries_) {
        rebuild(entry, record);
        visit(static_cast<const OutputRecord&>(record));
    }
}

}  // namespace Trelvik::Core::Orchestration
