#pragma once
// The message of the exception of type Error that `action` raises, or "<no error>" when it raises none.
// Any other exception passes through, so a wrong error kind fails the test loudly.

#include <functional>
#include <string>

namespace Trelvik::Core::Testing {

template <typename Error>
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace Trelvik::Core::Testing
