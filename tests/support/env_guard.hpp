#pragma once
// Environment variables for one test: set or unset through the guard, put back as they were when
// the guard goes out of scope, also when a failed ASSERT leaves the test early.
//
//   talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);  // unset for this scope
//   env.set("HOME", tmp.path().string());                             // more variables, same guard
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvora_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Sets `name` to `value`, or unsets it when `value` is none.
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { assign(name, value); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }

 private:
  // The value before the guard's first change of `name` is the one restored.
  void remember(const std::string& name) {
    for (const auto& [saved_name, value] : saved_) {
      if (saved_name == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace talvora_test
