/*
 * Settles who owes the store a hand-back: a move nulls store_ in the source, so one read is
 * returned at most once, by the view that holds it last.
 */
#include "orchestration/payload_view.hpp"

#include <utility>

#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {

// Moving the copy buffer keeps its storage, so the span stays valid in the new view.
PayloadView::PayloadView(PayloadView&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      slot_(other.slot_),
      generation_(other.generation_),
      bytes_(std::exchange(other.bytes_, {})),
      copy_(std::move(other.copy_)),
      deviceView_(std::exchange(other.deviceView_, std::nullopt)),
      digest_(other.digest_),
      shared_(other.shared_) {}

PayloadView& PayloadView::operator=(PayloadView&& other) noexcept {
    if (this != &other) {
        // The read held so far goes back first, because the assignments below overwrite the slot
        // and generation needed to return it.
        release();
        store_ = std::exchange(other.store_, nullptr);
        slot_ = other.slot_;
        generation_ = other.generation_;
        bytes_ = std::exchange(other.bytes_, {});
        copy_ = std::move(other.copy_);
        deviceView_ = std::exchange(other.deviceView_, std::nullopt);
        digest_ = other.digest_;
        shared_ = other.shared_;
    }
    return *this;
}

PayloadView::~PayloadView() {
    release();
}

void PayloadView::release() noexcept {
    if (store_ == nullptr) {
        return;
    }
    // store_ is nulled as it is read, so a second release, or the destructor after one, returns
    // early.
    std::exchange(store_, nullptr)->releaseRead(slot_, generation_);
    bytes_ = {};
}

}  // namespace Trelvik::Core::Orchestration
