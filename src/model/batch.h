// One page of a list of records, generic over the element kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/fwd.h"

namespace launcher::model {

template <class T>
struct Batch {
    std::vector<T> Entities;
    std::int64_t Offset = 0;
    std::int64_t Limit = 0;
    std::uint64_t Total = 0;

    // A batch of files (FileBatch) prints in its own style; every other batch in the list
    // style, with release elements in their text form and other elements as a field dump.
    std::string String() const;

    bool operator==(const Batch&) const = default;
};

// String() exists for the named batches.
extern template std::string Batch<Accessible>::String() const;
extern template std::string Batch<AppV2>::String() const;
extern template std::string Batch<Comment>::String() const;
extern template std::string Batch<File>::String() const;
extern template std::string Batch<Likable>::String() const;
extern template std::string Batch<Link>::String() const;
extern template std::string Batch<Property>::String() const;
extern template std::string Batch<ReleaseV2>::String() const;

}  // namespace launcher::model
