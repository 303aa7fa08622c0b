/*
 * Runs an HTTP server on its own thread and answers from a table of routes keyed by method and
 * full target. A handler records the request, copies the matching reply under the mutex and then
 * sends it without the lock, in one go or chunk by chunk. Tests may therefore add routes and read
 * requests while replies are being written. Shutdown wakes paused replies before it joins the
 * thread.
 */
#include "llm/fake_api.hpp"

#include <httplib.h>

#include <cctype>
#include <stdexcept>

namespace talvora_offline_lib::testing {

struct FakeApi::Impl {
  httplib::Server server;
  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, FakeReply> routes;
  std::vector<SeenRequest> seen;

  // Sleeps for `d` unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // `wait_for` returns the predicate's value, so a timeout with `stopping` still false gives
    // true: carry on.
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }
};

namespace {
std::string lower(std::string s) {
  // `tolower` is undefined for negative values, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

FakeApi::FakeApi() : impl_(new Impl) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) seen.headers[lower(name)] = value;
    FakeReply reply;
    {
      std::lock_guard lock(impl_->mutex);
      // Recorded before the lookup, so requests answered with 404 are listed too.
      impl_->seen.push_back(std::move(seen));
      auto it = impl_->routes.find({req.method, req.target});
      if (it == impl_->routes.end()) {
        res.status = 404;
        res.set_content("{\"error\":\"no such route\"}", "application/json");
        return;
      }
      reply = it->second;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.pieces.size() <= 1) {
      res.set_content(reply.pieces.empty() ? std::string() : reply.pieces.front(), reply.content_type);
      return;
    }
    // The reply is captured by value because the provider runs after this handler has returned.
    res.set_chunked_content_provider(reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        if (i > 0 && !impl_->pause(reply.gap)) return false;
        const std::string& piece = reply.pieces[i];
        if (!sink.write(piece.data(), piece.size())) {
          client_went_away_ = true;
          return false;
        }
        ++pieces_written_;
      }
      sink.done();
      return true;
    });
  };
  impl_->server.Get(".*", handle);
  impl_->server.Post(".*", handle);
  // Binding before the thread starts makes the port known to `url` as soon as the constructor
  // returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake api: cannot bind a loopback port");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeApi::~FakeApi() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Without this, a reply in a long gap would hold up the join below until the gap ended.
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
  delete impl_;
}

void FakeApi::route(std::string method, std::string target, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  // A second call for the same method and target replaces the reply.
  impl_->routes[{std::move(method), std::move(target)}] = std::move(reply);
}

std::string FakeApi::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> FakeApi::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace talvora_offline_lib::testing
