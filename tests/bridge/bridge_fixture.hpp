#pragma once
// A raw client of the bridge socket for the tests: connect, write bytes, read answer lines.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge/protocol.hpp"
#include "util/unique_fd.hpp"

namespace bridge_test {

inline talvora_offline_lib::util::UniqueFd connect_to(const std::filesystem::path& path) {
  talvora_offline_lib::util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) : fd_(connect_to(path)), reader_(fd_.get()) {}
  bool connected() const { return static_cast<bool>(fd_); }
  void send(std::string_view bytes) { (void)talvora_offline_lib::bridge::write_all(fd_.get(), bytes); }
  // The next answer line; nullopt at the end of the stream (or after 20 s, which fails the caller).
  std::optional<std::string> line() {
    auto outcome = reader_.read(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (auto* s = std::get_if<std::string>(&outcome)) return *s;
    return std::nullopt;
  }
  int fd() const { return fd_.get(); }

 private:
  talvora_offline_lib::util::UniqueFd fd_;
  talvora_offline_lib::bridge::LineReader reader_;
};

}  // namespace bridge_test
