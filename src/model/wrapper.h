// The envelope of every catalogue response: {"data", "message", "status"}.
#pragma once

#include <string>

#include "model/fwd.h"

namespace launcher::model {

// T is the payload kind: a record (written always), or AppV2List (written only when it holds
// elements). "data": null or a missing "data" leaves a record payload with all its fields
// zero and a list payload absent.
template <class T>
struct Wrapper {
    T Payload{};          // "data"
    std::string Message;  // "message"
    std::string Status;   // "status"

    bool operator==(const Wrapper&) const = default;
};

}  // namespace launcher::model
