#pragma once
// The scheduler contract: the canonical identity and order of pending work, the commit log record, the
// scheduler's snapshot and the ILogicalScheduler interface that the run drives.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/message.hpp"
#include "orchestration/work.hpp"

namespace Trelvik::Core::Orchestration {

// (model time, engine id, kind, label, ordinal), ascending field by field: time signed, strings byte by
// byte, kind and ordinal unsigned. Views into the item it was taken from, which must outlive it.
struct WorkKeyView {
    std::int64_t modelTime = 0;
    std::string_view engineId;
    WorkKind kind = WorkKind::Root;
    std::string_view label;
    std::uint64_t ordinal = 0;

    friend bool operator==(const WorkKeyView&, const WorkKeyView&) = default;
    friend std::strong_ordering operator<=>(const WorkKeyView& a, const WorkKeyView& b) noexcept {
        if (const auto c = a.modelTime <=> b.modelTime; c != 0) {
            return c;
        }
        if (const auto c = a.engineId.compare(b.engineId) <=> 0; c != 0) {
            return c;
        }
        if (const auto c = static_cast<std::uint8_t>(a.kind) <=> static_cast<std::uint8_t>(b.kind); c != 0) {
            return c;
        }
        if (const auto c = a.label.compare(b.label) <=> 0; c != 0) {
            return c;
        }
        return a.ordinal <=> b.ordinal;
    }
};

inline WorkKeyView workKey(const WorkItem& item) noexcept {
    return {item.modelTime, item.engineId, item.kind, item.label, item.ordinal};
}

// Orders work items by their key; transparent, so a key alone can be looked up.
struct WorkOrder {
    using is_transparent = void;
    bool operator()(const WorkItem& a, const WorkItem& b) const noexcept { return workKey(a) < workKey(b); }
    bool operator()(const WorkItem& a, const WorkKeyView& b) const noexcept { return workKey(a) < b; }
    bool operator()(const WorkKeyView& a, const WorkItem& b) const noexcept { return a < workKey(b); }
};

enum class CommitStatus : std::uint8_t { Committed = 0, Failed = 1, Raised = 2 };

// One executed transition. `ids` are the bus's ids of a committed transition's messages, in
// publication order and dropped ones included; `reason` is the refusal or the exception's message.
struct CommitRecord {
    std::uint64_t transitionId = 0;
    std::int64_t modelTime = 0;
    std::string engineId;
    WorkKind kind = WorkKind::Root;
    std::string label;
    std::uint64_t ordinal = 0;
    CommitStatus status = CommitStatus::Raised;
    std::vector<MessageId> ids;
    std::string reason;

    friend bool operator==(const CommitRecord&, const CommitRecord&) = default;
};

struct SchedulerSnapshot {
    std::int64_t now = 0;
    std::uint64_t nextTransitionId = 0;
    std::vector<WorkItem> pending;  // in key order
};

class ILogicalScheduler {
public:
    virtual ~ILogicalScheduler() = default;
    // Inserts one pending item; raises std::invalid_argument for a bad item.
    virtual void schedule(WorkItem item) = 0;
    // Runs work up to and including `horizon`; returns how many transitions were committed or refused.
    virtual std::uint64_t runUntil(std::int64_t horizon) = 0;
    virtual const std::vector<CommitRecord>& commitLog() const = 0;
};

}  // namespace Trelvik::Core::Orchestration
