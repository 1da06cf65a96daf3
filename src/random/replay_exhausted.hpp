#pragma once
// Raised when a replay stream is asked for more draws than its log holds.

#include <stdexcept>

namespace Trelvik::Core::Runtime {

class ReplayExhausted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Trelvik::Core::Runtime
