/*
 * Answers yes or no for an address or path that a page wants to reach, without opening anything.
 * Addresses are matched as text against a fixed list of prefixes. Paths are resolved first, on
 * both sides of the comparison, so links and ".." cannot change the outcome. A path that fails to
 * resolve comes back empty, and both path checks treat that as a refusal.
 */
#include "desktop/scopes.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::array<std::string_view, 5> kOpenerPrefixes = {"mailto:", "tel:", "http://", "https://",
                                                             "x-apple.systempreferences:"};

// The weak form also accepts a path whose last parts do not exist yet.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(p, ec);
  return ec ? std::filesystem::path() : out;
}

// Compares whole components, so "/home/ab" is not below "/home/a" although the text begins alike.
// The root itself is refused, because at least one component must remain.
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return p != path.end() && !p->empty();
}

}  // namespace

bool opener_url_in_scope(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string lowered(url.substr(0, colon));
  for (char& c : lowered) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  lowered += url.substr(colon);
  return std::any_of(kOpenerPrefixes.begin(), kOpenerPrefixes.end(), [&](std::string_view prefix) {
    return lowered.starts_with(prefix) && lowered.size() > prefix.size();
  });
}

bool read_path_in_scope(const std::filesystem::path& path, std::span<const std::filesystem::path> roots) {
  if (!path.is_absolute()) return false;
  const auto real = resolved(path);
  if (real.empty()) return false;
  return std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
    const auto real_root = resolved(root);
    return !real_root.empty() && strictly_below(real, real_root);
  });
}

std::vector<std::filesystem::path> default_read_roots() {
  std::vector<std::filesystem::path> roots;
  if (const char* home = std::getenv("HOME"); home && *home == '/') roots.emplace_back(home);
  for (const char* mount : {"/Volumes", "/mnt", "/media"}) roots.emplace_back(mount);
  return roots;
}

bool open_path_in_scope(const std::filesystem::path& path, const std::filesystem::path& allowed) {
  if (!path.is_absolute() || allowed.empty()) return false;
  const auto a = resolved(path);
  const auto b = resolved(allowed);
  return !a.empty() && a == b;
}

}  // namespace talvora_offline_lib::desktop
