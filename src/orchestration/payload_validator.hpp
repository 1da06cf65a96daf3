#pragma once
// The one question the message bus asks of a tensor store: does this handle name a live sealed payload?

#include "orchestration/payload_handle.hpp"

namespace Trelvik::Core::Orchestration {

class IPayloadValidator {
public:
    virtual ~IPayloadValidator() = default;
    virtual bool validate(const PayloadHandle& handle) const = 0;
};

}  // namespace Trelvik::Core::Orchestration
