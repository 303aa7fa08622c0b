#pragma once
// A loopback HTTP server that stands in for a remote language-model interface: each route answers
// with a fixed status and a body written piece by piece (each piece its own chunk, flushed, with a
// pause between), and every request is recorded for the test to look at.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvora_offline_lib::testing {

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // One piece: the whole body in one go. Several: chunked, each flushed on its own, `gap` apart.
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{20};
};

struct SeenRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeApi {
 public:
  FakeApi();
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  // Answers requests of `method` whose target (query included) is `target`; anything else is 404.
  void route(std::string method, std::string target, FakeReply reply);

  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;
  int port() const { return port_; }

  std::vector<SeenRequest> requests() const;
  // Pieces written so far by all replies, and whether a reply stopped because the client had gone.
  int pieces_written() const { return pieces_written_.load(); }
  bool client_went_away() const { return client_went_away_.load(); }

 private:
  struct Impl;
  Impl* impl_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> pieces_written_{0};
  std::atomic<bool> client_went_away_{false};
  friend struct Impl;
};

}  // namespace talvora_offline_lib::testing
