// Result<T>: a value or a failure.
#pragma once

#include <expected>

#include "lib/base/error.h"

namespace vellmoor {

template <typename T>
using Result = std::expected<T, Error>;

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace vellmoor
