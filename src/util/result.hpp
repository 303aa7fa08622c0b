#pragma once
// Result<T>: a value or a human-readable error text ("context: cause"), which the compiler does
// not let a caller drop; TRY and TRY_CTX propagate errors.
#include <fmt/core.h>

#include <expected>
#include <string>
#include <utility>

namespace talvora_offline_lib {

// std::expected that a caller must look at: a call whose Expected is thrown away does not compile
// (-Werror=unused-result). Converts both ways with std::expected<T, E>.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}
};

// Values with values and errors with errors; a value never equals an error.
template <typename T1, typename E1, typename T2, typename E2>
bool operator==(const Expected<T1, E1>& a, const Expected<T2, E2>& b) {
  return static_cast<const std::expected<T1, E1>&>(a) == static_cast<const std::expected<T2, E2>&>(b);
}

template <typename T>
using Result = Expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> err(std::string text) { return std::unexpected<std::string>(std::move(text)); }

namespace result_detail {

// The context of TRY_CTX: one argument is the text itself; more are a format string and its
// arguments.
inline std::string context_text(std::string text) { return text; }
template <typename... Args>
  requires(sizeof...(Args) > 0)
std::string context_text(fmt::format_string<Args...> format, Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

inline std::unexpected<std::string> with_context(std::string context, const std::string& cause) {
  context += ": ";
  context += cause;
  return std::unexpected<std::string>(std::move(context));
}

// A cause that is not a text but has a to_string beside its type (util::runtime::WaitError).
template <typename E>
  requires requires(const E& e) { std::string(to_string(e)); }
std::unexpected<std::string> with_context(std::string context, const E& cause) {
  return with_context(std::move(context), std::string(to_string(cause)));
}

}  // namespace result_detail
}  // namespace talvora_offline_lib

// Propagates the error of an expected-returning expression, whatever its error type; yields its
// value otherwise. The enclosing function's return type must accept that error.
//   auto rows = TRY(read_rows(conn));
#define TRY(expr)                                                                   \
  ({                                                                                \
    auto&& _try_result = (expr);                                                    \
    if (!_try_result) return std::unexpected(std::move(_try_result).error());      \
    std::move(_try_result).value();                                                 \
  })

// Like TRY for text errors (and errors with a to_string), with a context prefix; the context is
// built only on failure, from one text or from a format string and its arguments:
//   TRY_CTX(open(p), "open settings")          -> "open settings: <cause>"
//   auto job = TRY_CTX(get_job(c, id), "get job {}", id)  -> "get job 42: <cause>"
#define TRY_CTX(expr, ...)                                                                      \
  ({                                                                                            \
    auto&& _try_result = (expr);                                                                \
    if (!_try_result)                                                                           \
      return ::talvora_offline_lib::result_detail::with_context(                                \
          ::talvora_offline_lib::result_detail::context_text(__VA_ARGS__), _try_result.error()); \
    std::move(_try_result).value();                                                             \
  })
