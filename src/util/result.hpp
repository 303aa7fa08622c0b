#pragma once
// Result<T>: a value or a human-readable error text ("context: cause").
#include <expected>
#include <string>
#include <utility>

namespace talvora_offline_lib {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> err(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace talvora_offline_lib

// Propagates the error of a Result-returning expression; yields its value otherwise.
//   auto rows = TRY(read_rows(conn));
#define TRY(expr)                                                                   \
  ({                                                                                \
    auto&& _try_result = (expr);                                                    \
    if (!_try_result) return std::unexpected<std::string>(std::move(_try_result).error()); \
    std::move(_try_result).value();                                                 \
  })

// Like TRY, with a context prefix: TRY_CTX(open(p), "open settings") -> "open settings: <cause>".
#define TRY_CTX(expr, context)                                                      \
  ({                                                                                \
    auto&& _try_result = (expr);                                                    \
    if (!_try_result)                                                               \
      return std::unexpected<std::string>(std::string(context) + ": " + std::move(_try_result).error()); \
    std::move(_try_result).value();                                                 \
  })
