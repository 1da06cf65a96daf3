/*
 * Checks the life of a tensor payload inside a store of numbered slots, on host memory and through
 * a fake device arena. Allocation gives a lease to write through, sealing turns it into a handle
 * with a digest, reading by handle gives a view, and retiring lets the slot go. A slot's
 * generation moves on when the slot is freed, so handles from an earlier use stop matching. The
 * tests follow the slot state and the byte and read counters through these steps, and check that
 * refused calls leave the store usable.
 */
#include "orchestration/tensor_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"
#include "support/fake_device_arena.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::FakeDeviceArena;

// Any nonzero epoch would do here; epoch 0 is refused by allocation.
constexpr std::uint64_t kEpoch = 3;
// No generation can follow this one, so a slot that starts here cannot be reused once retired.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

// With one dimension of UInt8, the element count is also the byte size, which lets the tests
// reason about sizes directly.
TensorDescriptor bytesOf(std::uint64_t count, std::string schema = "bytes/1") {
    return {std::move(schema), {count}, DType::UInt8, 0, TensorPlacement::Host, 0, 0};
}

// Device 1 and stream 7 differ from the zeros of a host descriptor, so a read has to name this
// exact location to be served without a copy.
TensorDescriptor onDevice(std::uint64_t count, TensorPlacement placement = TensorPlacement::Cuda) {
    TensorDescriptor descriptor = bytesOf(count);
    descriptor.placement = placement;
    descriptor.device = 1;
    descriptor.stream = 7;
    return descriptor;
}

// The arena is passed as a plain pointer and must outlive the store, which hands its device
// allocations back on destruction. Tests therefore declare the arena first.
TensorStore makeStore(std::uint64_t capacity = 1 << 16, std::uint64_t generation = 1,
                      IDeviceArena* arena = nullptr) {
    return TensorStore({"store", capacity, generation, arena});
}

// Allocates, fills with `fill` and seals a host payload.
PayloadHandle sealed(TensorStore& store, const TensorDescriptor& descriptor, std::uint8_t fill = 0x5A) {
    TensorLease lease = store.allocate(descriptor, kEpoch);
    // Works for host descriptors only: a device lease throws when asked for mutable host bytes.
    for (std::uint8_t& byte : lease.mutableBytes()) {
        byte = fill;
    }
    // Sealing must happen before the lease goes out of scope, since an unsealed lease abandons its
    // slot.
    return lease.seal();
}

// Error is named by the caller and Call is deduced. The message must match in full, not just the
// type. An exception of an unrelated type is not caught here and reaches the test framework, which
// reports it as a failure.
template <typename Error, typename Call>
void expectError(Call&& call, const std::string& message) {
    try {
        call();
        // FAIL returns from the enclosing function, which is why this helper has to return void.
        FAIL() << "expected: " << message;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(TensorStore, SizeClassesArePowersOfTwoNotBelowTheByteSize) {
    const struct {
        std::uint64_t bytes;
        std::uint64_t sizeClass;
    } cases[] = {{1, 1},
                 {3, 4},
                 {4, 4},
                 {5, 8},
                 {4096, 4096},
                 {4097, 8192},
                 {std::uint64_t{1} << 63, std::uint64_t{1} << 63}};
    for (const auto& c : cases) {
        EXPECT_EQ(sizeClassFor(c.bytes), c.sizeClass) << c.bytes;
    }
    // 2^63 is the largest power of two that fits in 64 bits. One byte more would need 2^64, so it
    // has to throw instead of wrapping to 0.
    expectError<std::overflow_error>([] { sizeClassFor((std::uint64_t{1} << 63) + 1); },
                                     "tensor size class overflow");

    TensorStore store = makeStore();
    const PayloadHandle handle = sealed(store, bytesOf(4097));
    // Slot numbers start at 1 while the list is indexed from 0, hence the subtraction. The 4097
    // bytes reserve a full class of 8192.
    EXPECT_EQ(store.slots()[handle.slot - 1].sizeClass, 8192u);
    EXPECT_EQ(store.reservedBytes(), 8192u);
}

TEST(TensorStore, ConstructionNeedsIdCapacityAndGeneration) {
    const TensorStoreConfig configs[] = {{"", 8, 1, nullptr}, {"s", 0, 1, nullptr}, {"s", 8, 0, nullptr}};
    for (const TensorStoreConfig& config : configs) {
        expectError<std::invalid_argument>(
            [&] { TensorStore store(config); },
            "tensor store requires id, capacity and nonzero initial generation");
    }
}

TEST(TensorStore, AllocationRefusesBadRequestsWithoutChangingTheStore) {
    TensorDescriptor layout3 = bytesOf(4);
    layout3.layout = 3;
    TensorDescriptor emptyShape = bytesOf(4);
    emptyShape.shape.clear();
    const struct {
        TensorDescriptor descriptor;
        std::uint64_t epoch;
        std::string message;
    } cases[] = {
        {bytesOf(4), 0, "invalid tensor descriptor/owner epoch"},
        {layout3, kEpoch, "invalid tensor descriptor/owner epoch"},
        {emptyShape, kEpoch, "tensor descriptor has invalid or overflowing byte size"},
        // Every non-host placement needs an arena, named or not.
        {onDevice(4, TensorPlacement::Cuda), kEpoch, "CUDA tensor requested without explicit device arena"},
        {onDevice(4, TensorPlacement{2}), kEpoch, "CUDA tensor requested without explicit device arena"},
        {onDevice(4, TensorPlacement{255}), kEpoch, "CUDA tensor requested without explicit device arena"},
    };
    // This store has no arena, which is what makes the three device rows fail.
    TensorStore store = makeStore();
    for (const auto& c : cases) {
        expectError<std::invalid_argument>([&] { store.allocate(c.descriptor, c.epoch); }, c.message);
    }
    // Checked once after all the rows, because one store serves them all and a leak from any of
    // them would still show here.
    EXPECT_TRUE(store.slots().empty());
    EXPECT_EQ(store.reservedBytes(), 0u);
    EXPECT_EQ(store.liveBytes(), 0u);
}

TEST(TensorStore, FullStoreRefusesWithBadAllocAndFreedSlotIsReusedUnderNextGeneration) {
    TensorStore store = makeStore(8);
    const PayloadHandle first = sealed(store, bytesOf(4));
    // The first payload holds class 4 of the capacity of 8. Five bytes round up to class 8, and 4
    // + 8 = 12 does not fit, although the raw sizes 4 + 5 = 9 are also too large.
    EXPECT_THROW(store.allocate(bytesOf(5), kEpoch), std::bad_alloc);
    EXPECT_EQ(store.slots().size(), 1u);
    EXPECT_EQ(store.reservedBytes(), 4u);
    EXPECT_EQ(store.liveBytes(), 4u);

    store.retirePayload(first);
    EXPECT_EQ(store.liveBytes(), 0u);
    // Three bytes round up to class 4, the class of the freed slot, so that slot is taken again
    // instead of a new one.
    const PayloadHandle second = sealed(store, bytesOf(3), 0x11);
    EXPECT_EQ(second.slot, first.slot);
    EXPECT_EQ(second.generation, first.generation + 1);
    EXPECT_EQ(store.slots().size(), 1u);
    // The two payloads were never live together, so the peak stays at that of the first.
    EXPECT_EQ(store.peakLiveBytes(), 4u);
    EXPECT_FALSE(store.validate(first));
    EXPECT_TRUE(store.validate(second));
}

TEST(TensorStore, SealedHandleDescribesThePayload) {
    TensorStore store = makeStore();
    TensorLease lease = store.allocate(bytesOf(3), kEpoch);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    std::memcpy(lease.mutableBytes().data(), bytes.data(), bytes.size());
    ASSERT_EQ(lease.mutableBytes().size(), 3u);
    const PayloadHandle handle = lease.seal();

    EXPECT_EQ(handle.storeId, "store");
    EXPECT_EQ(handle.slot, 1u);  // slots count from 1
    EXPECT_EQ(handle.generation, 1u);
    EXPECT_EQ(handle.ownerEpoch, kEpoch);
    EXPECT_EQ(handle.descriptor, bytesOf(3));
    EXPECT_TRUE(handle.sealed);
    // The digest covers the byte size, not the size class.
    EXPECT_EQ(handle.digest, stableHash64(std::span<const std::uint8_t>(bytes)));
}

TEST(TensorStore, ReadsAreZeroCopyOnlyForAnExactMatch) {
    TensorStore store = makeStore();
    const PayloadHandle handle = sealed(store, bytesOf(4), 0x22);
    {
        // The inner scope matters: the view's destructor ends the read, and the count of active
        // reads is back at 0 right after it.
        PayloadView view = store.readPayload(handle);
        EXPECT_TRUE(view.shared());
        EXPECT_EQ(view.bytes().size(), 4u);
        EXPECT_EQ(view.bytes()[3], 0x22);
        EXPECT_EQ(view.digest(), handle.digest);
        EXPECT_EQ(store.activeReads(), 1u);
        EXPECT_EQ(store.copiedReads(), 0u);
    }
    EXPECT_EQ(store.activeReads(), 0u);

    // Each row gives one reason to copy: the caller forces it, layout 1 differs from the sealed
    // layout 0, or stream 9 differs from the sealed stream 0. The placement is host in the last
    // row, so a differing stream alone is enough.
    const struct {
        TensorLocation location;
        std::uint8_t layout;
        bool forceCopy;
    } copies[] = {{{}, 0, true}, {{}, 1, false}, {{TensorPlacement::Host, 0, 9}, 0, false}};
    std::uint64_t expected = 0;
    for (const auto& c : copies) {
        PayloadView view = store.readPayload(handle, c.location, c.layout, c.forceCopy);
        ++expected;
        EXPECT_FALSE(view.shared());
        EXPECT_FALSE(view.deviceView());
        ASSERT_EQ(view.bytes().size(), 4u);
        EXPECT_EQ(view.bytes()[0], 0x22);
        EXPECT_EQ(store.copiedReads(), expected);
        // The counter adds up over the reads: 4, then 8, then 12 bytes.
        EXPECT_EQ(store.copiedBytes(), 4 * expected);
    }
}

// Each refusal counts exactly one rejected handle.
TEST(TensorStore, StaleForeignAndAlteredHandlesAreRefused) {
    TensorStore store = makeStore();
    const PayloadHandle good = sealed(store, bytesOf(4));
    // The retire messages show the order of the checks: first that the slot exists, then its
    // generation, epoch and state, and last the remaining fields against the sealed slot.
    // Captureless lambdas convert to the plain function pointer stored in each row.
    const struct {
        const char* name;
        void (*alter)(PayloadHandle&);
        const char* retireMessage;
    } cases[] = {
        {"store id", [](PayloadHandle& h) { h.storeId = "other"; },
         "payload descriptor differs from sealed slot"},
        {"digest", [](PayloadHandle& h) { ++h.digest; }, "payload descriptor differs from sealed slot"},
        {"shape",
         [](PayloadHandle& h) {
             // A shape of 2 by 2 still makes 4 bytes, so the shape itself must be compared and not
             // just the byte size.
             h.descriptor.shape = {2, 2};
         },
         "payload descriptor differs from sealed slot"},
        {"schema", [](PayloadHandle& h) { h.descriptor.schema = "x/1"; },
         "payload descriptor differs from sealed slot"},
        {"unsealed", [](PayloadHandle& h) { h.sealed = false; },
         "payload descriptor differs from sealed slot"},
        {"slot 0", [](PayloadHandle& h) { h.slot = 0; }, "unknown tensor slot"},
        {"slot beyond", [](PayloadHandle& h) { h.slot = 2; }, "unknown tensor slot"},
        {"generation", [](PayloadHandle& h) { ++h.generation; }, "stale tensor generation/epoch/state"},
        {"owner epoch", [](PayloadHandle& h) { ++h.ownerEpoch; }, "stale tensor generation/epoch/state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadHandle handle = good;
        c.alter(handle);
        // Read again for each row, then raised once per refused call. Validate counts as a refusal
        // too, even though it returns false instead of throwing, so each row adds 3.
        std::uint64_t rejected = store.rejectedHandles();
        EXPECT_FALSE(store.validate(handle));
        EXPECT_EQ(store.rejectedHandles(), ++rejected);
        expectError<std::invalid_argument>([&] { store.readPayload(handle); },
                                           "stale or foreign payload handle");
        EXPECT_EQ(store.rejectedHandles(), ++rejected);
        expectError<std::invalid_argument>([&] { store.retirePayload(handle); }, c.retireMessage);
        EXPECT_EQ(store.rejectedHandles(), ++rejected);
    }
    // The altered copies did no harm to the real payload, and the refused reads left no read open.
    EXPECT_TRUE(store.validate(good));
    EXPECT_EQ(store.activeReads(), 0u);

    store.retirePayload(good);
    // With no reader holding it, the slot was freed at once and its generation moved on, so a
    // second retire fails as stale and not as a mismatch.
    expectError<std::invalid_argument>([&] { store.retirePayload(good); },
                                       "stale tensor generation/epoch/state");
    expectError<std::invalid_argument>([&] { store.readPayload(good); }, "stale or foreign payload handle");
}

TEST(TensorStore, HeldViewKeepsARetiredSlotUntilReleased) {
    TensorStore store = makeStore();
    const PayloadHandle handle = sealed(store, bytesOf(4), 0x33);
    PayloadView view = store.readPayload(handle);
    // Retiring under an open read closes the payload to new readers but keeps its bytes in place
    // and counted as live until the view lets go.
    store.retirePayload(handle);

    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Retired);
    EXPECT_FALSE(store.validate(handle));
    EXPECT_EQ(store.liveBytes(), 4u);
    // A new tensor of the same class cannot take the slot while it is read.
    const PayloadHandle other = sealed(store, bytesOf(4), 0x44);
    EXPECT_EQ(other.slot, 2u);
    EXPECT_EQ(view.bytes()[0], 0x33);

    // Moving hands over the duty to release. The moved-from view must do nothing, or the slot
    // would be freed while the new owner still reads it.
    PayloadView moved = std::move(view);
    view.release();  // released by its new owner only
    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Retired);
    moved.release();
    // A second release on the same view has no effect, so the read is not counted down twice.
    moved.release();
    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Free);
    EXPECT_EQ(store.slots()[0].generation, handle.generation + 1);
    EXPECT_EQ(store.activeReads(), 0u);
    // These 4 bytes belong to the other payload; those of the retired one are gone.
    EXPECT_EQ(store.liveBytes(), 4u);

    // A late release for the old generation is ignored.
    store.releaseRead(handle.slot, handle.generation);
    EXPECT_EQ(store.activeReads(), 0u);
}

TEST(TensorStore, ViewsAndLeasesSurviveGrowthOfTheSlotList) {
    TensorStore store = makeStore(1 << 20);
    const PayloadHandle first = sealed(store, bytesOf(16), 0x77);
    PayloadView view = store.readPayload(first);
    TensorLease lease = store.allocate(bytesOf(16), kEpoch);
    const std::span<std::uint8_t> writable = lease.mutableBytes();
    const std::uint8_t* before = view.bytes().data();

    std::vector<PayloadHandle> others;
    // None of these is retired, so each one needs a slot of its own and the list has to grow well
    // past its first size. In total 202 slots of 16 bytes take 3232 bytes, far below the capacity.
    for (int i = 0; i < 200; ++i) {
        others.push_back(sealed(store, bytesOf(16), static_cast<std::uint8_t>(i)));
    }
    // The span was taken before the growth. Writing through it now and reading the result back
    // after sealing shows that it still points at the slot's own memory.
    std::fill(writable.begin(), writable.end(), 0x66);
    EXPECT_EQ(view.bytes().data(), before);
    EXPECT_EQ(view.bytes()[15], 0x77);
    PayloadView written = store.readPayload(lease.seal());
    EXPECT_EQ(written.bytes()[0], 0x66);
}

TEST(TensorStore, UnsealedLeaseAbandonsItsSlot) {
    TensorStore store = makeStore();
    std::uint64_t generation = 0;
    {
        TensorLease lease = store.allocate(bytesOf(4), kEpoch);
        // Saved while the lease is alive, because the slot's own generation changes as soon as the
        // lease is abandoned.
        generation = lease.generation();
        EXPECT_EQ(store.liveBytes(), 4u);
    }
    EXPECT_EQ(store.liveBytes(), 0u);
    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Free);
    EXPECT_EQ(store.slots()[0].generation, generation + 1);
    // Sealing directly on the store with the abandoned generation must fail, or an old writer
    // could seal a slot that has since been given to someone else.
    expectError<std::invalid_argument>([&] { store.seal(1, generation, kEpoch, {}); },
                                       "stale tensor generation/epoch/state");
}

// A fence the test completes by hand. The test keeps its own shared pointer so that it can set the
// flag after passing the fence to seal.
class Fence final : public ICompletionFence {
public:
    bool complete = false;
    bool isComplete() const override { return complete; }
};

TEST(TensorStore, IncompleteProducerFenceKeepsTheSlotWritable) {
    TensorStore store = makeStore();
    auto fence = std::make_shared<Fence>();
    TensorLease lease = store.allocate(bytesOf(4), kEpoch);
    expectError<std::logic_error>([&] { lease.seal(fence); },
                                  "producer fence is not complete; payload cannot be sealed");
    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Writable);
    fence->complete = true;
    // The refused seal did not use up the lease, so the same one can be sealed once the fence is
    // complete.
    EXPECT_TRUE(store.validate(lease.seal(fence)));
}

TEST(TensorStore, SlotAtLastGenerationIsExhaustedAndItsClassReturnsToCapacity) {
    // Capacity 4 holds just one slot of class 4, so the second payload fits only if the exhausted
    // slot gives back its reservation.
    TensorStore store = makeStore(4, kLastGeneration);
    const PayloadHandle handle = sealed(store, bytesOf(4));
    EXPECT_EQ(handle.generation, kLastGeneration);
    store.retirePayload(handle);
    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Exhausted);
    EXPECT_EQ(store.reservedBytes(), 0u);

    const PayloadHandle next = sealed(store, bytesOf(4));
    // The exhausted slot stays in the list and keeps its number, so the new payload is placed in
    // slot 2.
    EXPECT_EQ(next.slot, 2u);
    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Exhausted);
}

TEST(TensorStore, DeviceSlotsGoThroughTheArena) {
    FakeDeviceArena arena;
    {
        TensorStore store = makeStore(1 << 10, 1, &arena);
        TensorLease lease = store.allocate(onDevice(3), kEpoch);
        expectError<std::logic_error>([&] { lease.mutableBytes(); },
                                      "device allocation has no mutable host view");
        const DeviceAllocation& allocation = store.slots()[0].deviceAllocation;
        // The arena is asked for the size class: 3 bytes become 4. The digest and the device view
        // below still cover the 3 payload bytes.
        EXPECT_EQ(allocation.byteSize, 4u);
        const std::vector<std::uint8_t> bytes{9, 8, 7};
        // Data goes in through the arena because the lease offers no host bytes for a device slot.
        arena.copyFromHost(allocation, 0, bytes);
        const PayloadHandle handle = lease.seal();
        EXPECT_EQ(handle.digest, stableHash64(std::span<const std::uint8_t>(bytes)));

        {
            // Placement, device and stream all match the descriptor, so the view shares the device
            // memory. Its host bytes are empty and the caller gets an address instead.
            PayloadView onDeviceView = store.readPayload(handle, {TensorPlacement::Cuda, 1, 7});
            EXPECT_TRUE(onDeviceView.shared());
            EXPECT_TRUE(onDeviceView.bytes().empty());
            ASSERT_TRUE(onDeviceView.deviceView());
            EXPECT_EQ(*onDeviceView.deviceView(),
                      (DeviceView{allocation.deviceAddress, 3, TensorPlacement::Cuda, 1, 7}));
        }
        // Without a location the read is served on the host, which for a device payload means a
        // copy.
        PayloadView onHost = store.readPayload(handle);
        EXPECT_FALSE(onHost.shared());
        EXPECT_EQ(std::vector<std::uint8_t>(onHost.bytes().begin(), onHost.bytes().end()), bytes);
        onHost.release();

        // An unnamed non-host code is a device placement too.
        sealed(store, bytesOf(1), 0);  // a host slot beside them
        TensorLease other = store.allocate(onDevice(8, TensorPlacement{2}), kEpoch);
        // The 3-byte and the 8-byte device tensors make two; the host slot between them does not
        // go through the arena.
        EXPECT_EQ(arena.liveAllocations(), 2u);
        EXPECT_TRUE(arena.released.empty());
    }
    EXPECT_EQ(arena.liveAllocations(), 0u);  // the store returns what it holds
}

TEST(TensorStore, IncompatibleDeviceAllocationIsReturnedAndRefused) {
    using Corrupt = DeviceAllocation (*)(DeviceAllocation);
    // Each function spoils one field and returns the changed copy through the comma operator. For
    // a 4-byte request the size becomes 3, and device 1 and stream 7 become 2 and 8.
    const Corrupt corruptions[] = {
        [](DeviceAllocation a) { return a.handle = 0, a; },
        [](DeviceAllocation a) { return a.byteSize -= 1, a; },
        [](DeviceAllocation a) { return a.placement = TensorPlacement::Host, a; },
        [](DeviceAllocation a) { return a.device += 1, a; },
        [](DeviceAllocation a) { return a.stream += 1, a; },
    };
    // A fresh arena and store for each case keep the released count at exactly 1.
    for (const Corrupt corrupt : corruptions) {
        FakeDeviceArena arena;
        TensorStore store = makeStore(1 << 10, 1, &arena);
        arena.corruptNext = corrupt;
        expectError<std::runtime_error>([&] { store.allocate(onDevice(4), kEpoch); },
                                        "device arena returned incompatible allocation");
        // The store must give the allocation back before it throws, since no slot was recorded
        // that could return it later.
        EXPECT_EQ(arena.released.size(), 1u);
        EXPECT_TRUE(store.slots().empty());
        EXPECT_EQ(store.reservedBytes(), 0u);
    }
}

TEST(TensorStore, ExhaustedDeviceSlotReturnsItsAllocation) {
    FakeDeviceArena arena;
    TensorStore store = makeStore(1 << 10, kLastGeneration, &arena);
    TensorLease lease = store.allocate(onDevice(4), kEpoch);
    const PayloadHandle handle = lease.seal();
    store.retirePayload(handle);
    EXPECT_EQ(store.slots()[0].state, TensorSlotState::Exhausted);
    // The braces make a list holding the single value 1, not a list of length 1. The allocation
    // goes back on retirement, while the store is still alive.
    EXPECT_EQ(arena.released, std::vector<std::uint64_t>{1});
    EXPECT_EQ(arena.liveAllocations(), 0u);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
