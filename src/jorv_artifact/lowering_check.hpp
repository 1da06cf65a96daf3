#pragma once
// How every lowering stage refuses a declaration: std::invalid_argument with the stage's message.

#include <stdexcept>
#include <string>
#include <string_view>

namespace Trelvik::Core::Orchestration {

inline void requireLowering(bool holds, std::string_view message) {
    if (!holds) {
        throw std::invalid_argument(std::string(message));
    }
}

}  // namespace Trelvik::Core::Orchestration
