#pragma once
// The per-item checkpoint of a jorv engine without serialising its ever-growing logs each time: a
// base substrate snapshot plus the journal of the inputs and advances made since. Restoring a
// checkpoint restores the base and replays the journal up to the checkpoint; the runtime is
// deterministic, so the result is exactly the state the checkpoint was taken in. A new base is
// written after a number of entries that grows with the base's size, so the share of each item spent
// writing bases stays flat however long the run is; an abort pays for the replay instead.
//
// A base and its journal are shared by the checkpoints taken on them; a journal only ever grows, so
// every checkpoint's prefix stays valid for as long as it lives.
//
// The synapse graph is most of a snapshot, and an engine whose graph nothing changes as it runs would
// write the same graph into every base: such a base leaves the graph's blob out and the live graph
// lends it (LentGraphBlob). The substrate runtime puts the blob in before anything could change the
// graph and before a base is read. The fire log only grows, and every base would hold all of it again:
// a base leaves out the fires before its time, which keep their place in the live log (LentFireLog),
// and gets them back before a base is read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jorv/engine/window_engine_lent_fires.hpp"
#include "jorv/graph/lent_graph_blob.hpp"
#include "runtime/runtime_checkpoint.hpp"

namespace Trelvik::Core::Orchestration {

struct JournalEntry {
    bool advance = false;  // else an input
    std::int64_t time = 0;
    std::string input;
    std::vector<float> values;
};

// A substrate snapshot, without the graph's blob while `lent` is set and without the fire log's first
// records while `lentFires` is.
struct BaseSnapshot {
    std::vector<std::uint8_t> bytes;
    std::optional<Jorv::LentGraphBlob> lent;
    std::optional<Jorv::LentFireLog> lentFires;

    // The snapshot's size, the lent parts included.
    std::size_t size() const {
        return bytes.size() + (lent ? lent->bytes : 0) + (lentFires ? lentFires->bytes() : 0);
    }
};

struct JournalBase {
    // The snapshot it stands for never changes while another base or checkpoint shares it; only lent
    // parts are put in.
    std::shared_ptr<BaseSnapshot> snapshot;
    std::vector<JournalEntry> entries;
};

class JournalCheckpoint final : public Runtime::RuntimeCheckpoint {
public:
    JournalCheckpoint(std::shared_ptr<const JournalBase> base, std::size_t length)
        : base_(std::move(base)), length_(length) {}

    const JournalBase& base() const { return *base_; }
    std::size_t length() const { return length_; }

private:
    std::shared_ptr<const JournalBase> base_;
    std::size_t length_;
};

}  // namespace Trelvik::Core::Orchestration
