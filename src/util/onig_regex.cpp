/*
 * Compiles and runs Oniguruma patterns through a table of pointers that is filled once, when api()
 * is first called. compile checks the table's error before using it, so a regex exists only if the
 * library loaded, and search relies on that without checking again. Impl owns the compiled pattern
 * and frees it through the same table. find_all is a loop over search.
 */
#include "util/onig_regex.hpp"

#include <dlfcn.h>
#include <oniguruma.h>

#include <fmt/format.h>

#include <mutex>

namespace talvora_offline_lib::util {
namespace {

// The few entry points we use, resolved from a privately opened libonig.
struct OnigApi {
  int (*initialize)(OnigEncoding[], int) = nullptr;
  int (*new_regex)(::OnigRegex*, const OnigUChar*, const OnigUChar*, OnigOptionType, OnigEncoding, OnigSyntaxType*,
                   OnigErrorInfo*) = nullptr;
  void (*free_regex)(::OnigRegex) = nullptr;
  int (*search)(::OnigRegex, const OnigUChar*, const OnigUChar*, const OnigUChar*, const OnigUChar*, OnigRegion*,
                OnigOptionType) = nullptr;
  OnigRegion* (*region_new)() = nullptr;
  void (*region_free)(OnigRegion*, int) = nullptr;
  int (*error_code_to_str)(OnigUChar*, int, ...) = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* ruby = nullptr;
  // Empty when loading succeeded; otherwise some pointers may be null and must not be called.
  std::string error;
};

// Serves functions and data alike: dlsym returns the symbol's address, which is just what the
// encoding and syntax pointers need to hold.
template <typename T>
bool resolve(void* handle, const char* name, T& out) {
  out = reinterpret_cast<T>(::dlsym(handle, name));
  return out != nullptr;
}

const OnigApi& api() {
  // Static initialisation runs once even when threads race here, and a failed load is remembered
  // rather than tried again. On success the handle is never closed, which keeps the pointers
  // valid.
  static const OnigApi instance = [] {
    OnigApi a;
    void* h = ::dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      a.error = fmt::format("load libonig: {}", e ? e : "unknown error");
      return a;
    }
    bool ok = resolve(h, "onig_initialize", a.initialize) && resolve(h, "onig_new", a.new_regex) &&
              resolve(h, "onig_free", a.free_regex) && resolve(h, "onig_search", a.search) &&
              resolve(h, "onig_region_new", a.region_new) && resolve(h, "onig_region_free", a.region_free) &&
              resolve(h, "onig_error_code_to_str", a.error_code_to_str) &&
              resolve(h, "OnigEncodingUTF8", a.utf8) && resolve(h, "OnigSyntaxRuby", a.ruby);
    if (!ok) {
      a.error = "load libonig: missing entry point";
      return a;
    }
    // UTF-8 is registered here so that it happens before the first pattern is compiled.
    OnigEncoding encodings[1] = {a.utf8};
    a.initialize(encodings, 1);
    return a;
  }();
  return instance;
}

}  // namespace

struct OnigRegex::Impl {
  ::OnigRegex regex = nullptr;
  ~Impl() {
    if (regex) api().free_regex(regex);
  }
};

OnigRegex::OnigRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, because
// unique_ptr must be able to delete it. A moved-from object holds no Impl and must not be
// searched.
OnigRegex::OnigRegex(OnigRegex&&) noexcept = default;
OnigRegex& OnigRegex::operator=(OnigRegex&&) noexcept = default;
OnigRegex::~OnigRegex() = default;

Result<OnigRegex> OnigRegex::compile(std::string_view pattern, bool ignore_case) {
  const OnigApi& a = api();
  if (!a.error.empty()) return err(fmt::format("regex {}: {}", pattern, a.error));
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = a.new_regex(&impl->regex, p, p + pattern.size(), ignore_case ? ONIG_OPTION_IGNORECASE : ONIG_OPTION_NONE,
                       a.utf8, a.ruby, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    a.error_code_to_str(buf, rc, &info);
    // Cleared so that ~Impl does not try to free a pattern that failed to compile.
    impl->regex = nullptr;
    return err(fmt::format("regex {}: {}", pattern, reinterpret_cast<const char*>(buf)));
  }
  return OnigRegex(std::move(impl));
}

// A start equal to the size is allowed, since an empty match can sit at the end of the text.
std::optional<RegexMatch> OnigRegex::search(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  const OnigApi& a = api();
  // A region of its own for each call keeps concurrent searches from sharing result storage.
  OnigRegion* region = a.region_new();
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = s + text.size();
  // The whole text is passed along with the start position, so look-behind still sees earlier
  // bytes: "(?<=a)b" on "ab" from 1 matches 1 to 2. Offsets count from the start of the text.
  int at = a.search(impl_->regex, s, end, s + start, end, region, ONIG_OPTION_NONE);
  std::optional<RegexMatch> out;
  // A negative result, be it no match or a search error, leaves `out` empty. Group 0 is the whole
  // match.
  if (at >= 0 && region->num_regs > 0) {
    out = RegexMatch{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
  }
  a.region_free(region, 1);
  return out;
}

std::vector<RegexMatch> OnigRegex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  // For "x*" on "ax" this yields 0-0, 1-2 and 2-2; the last needs the pass at pos 2, and pos 3
  // then ends the loop.
  while (pos <= text.size()) {
    auto m = search(text, pos);
    if (!m) break;
    out.push_back(*m);
    if (m->end > m->begin) {
      pos = m->end;
      continue;
    }
    // An empty match: step over one UTF-8 character so the loop always advances.
    std::size_t next = m->end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    pos = next;
  }
  return out;
}

}  // namespace talvora_offline_lib::util
