#pragma once
// The ONNX Runtime side of the Parakeet engine (internal to the engine's .cpp files).
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {

// A session behind its mutex. A decode torn down by an unexpected fault while holding the mutex
// poisons it: every later decode with the engine fails until the engine is loaded again.
struct GuardedSession {
  explicit GuardedSession(Ort::Session s) : session(std::move(s)) {}
  std::mutex mutex;
  bool poisoned = false;
  Ort::Session session;
};

struct ParakeetSessions {
  GuardedSession encoder;
  GuardedSession decoder;
};

// Marks the session poisoned when the scope is left by an exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(GuardedSession& s) : session_(s), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) session_.poisoned = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  GuardedSession& session_;
  int exceptions_;
};

// One CPU session: layout-level graph optimisation, `threads` intra-op threads that sleep when idle,
// one inter-op thread.
Result<Ort::Session> build_parakeet_session(const std::filesystem::path& model, std::uint32_t threads);

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
