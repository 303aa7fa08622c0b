#pragma once
// Optional record fields on the wire: the value when present, JSON null otherwise.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <utility>

namespace talvora_offline_lib::jobs {

// Json is a template parameter so that this header needs only the forward declarations; the
// callers have the full nlohmann header.
template <typename T, typename Json = nlohmann::ordered_json>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
template <typename T, typename Json = nlohmann::ordered_json>
Json json_or_null(std::optional<T>&& v) {
  return v ? Json(std::move(*v)) : Json(nullptr);
}

}  // namespace talvora_offline_lib::jobs
