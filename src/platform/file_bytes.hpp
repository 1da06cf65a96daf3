#pragma once
// The byte vector that a file is read into when its bytes are kept: growing it leaves the new bytes
// uninitialised, so that a large file is written into its memory once, by the read, instead of being
// zero-filled first. Otherwise an ordinary std::vector of bytes, owning its memory.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Trelvik::Core::Platform {

// std::allocator, except that a value-initialising construct (resize, the size constructor) leaves
// the element default-initialised, which for a byte means untouched.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* place) noexcept(noexcept(::new (static_cast<void*>(place)) U)) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

using FileBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace Trelvik::Core::Platform
