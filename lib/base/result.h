// Result<T>: a value or a failure.
//
//   Result<Config> Load(const std::string& path);
//
//   Result<Config> cfg = Load(path);
//   if (!cfg) return Fail(Wrap(cfg.error(), "loading"));
//   use(*cfg);
//
// It is std::expected<T, Error> with [[nodiscard]] on the type, so that a
// result dropped on the floor is a compile error (-Werror) wherever it comes
// from.
#pragma once

#include <expected>
#include <utility>

#include "lib/base/error.h"

namespace vellmoor {

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // From a plain std::expected (the monadic operations give one).
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace vellmoor
