// talvora-pdf-text: the PDF text extractor, run as a child of the application so that a document
// that crashes, hangs or swells the PDF library costs only this process.
//
//   talvora-pdf-text [--memory-limit-mb N]   PDF bytes on standard input
//
// Standard output: for each page in order, its UTF-8 text length in decimal, a line feed, then the
// text. Exit 0 then; 2 with one line on standard error when the library refuses the document
// ("poppler: {why}"); 3 when the document needs more memory than the limit allows.
#include <sys/resource.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kRefused = 2;
constexpr int kOutOfMemory = 3;

std::string g_messages;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void collect_message(const std::string& message, void*) {
  const std::string_view m = trim(message);
  if (m.empty()) return;
  if (!g_messages.empty()) g_messages += "; ";
  g_messages.append(m);
}

int refuse(std::string_view fallback) {
  const std::string text = "poppler: " + (g_messages.empty() ? std::string(fallback) : g_messages);
  std::fprintf(stderr, "%s\n", text.c_str());
  return kRefused;
}

bool read_all(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only when the environment asks for them: markers in the document that make this process fail
// the ways a hostile document can, so the parent's handling of each can be tested.
void run_test_hooks(std::string_view pdf) {
  const char* on = std::getenv("TALVORA_PDF_TEXT_TEST_HOOKS");
  if (!on || std::string_view(on) != "1") return;
  if (pdf.find("%talvora-test-abort") != std::string_view::npos) std::abort();
  if (pdf.find("%talvora-test-hang") != std::string_view::npos) {
    for (;;) ::pause();
  }
  if (pdf.find("%talvora-test-grow") != std::string_view::npos) {
    // Takes address space until the limit stops it (bounded, should the limit be missing).
    std::vector<std::unique_ptr<char[]>> held;
    for (int i = 0; i < 64; ++i) {
      held.emplace_back(new char[32u << 20]);
      held.back()[0] = 1;
    }
  }
}

int extract(const std::string& pdf) {
  poppler::set_debug_error_function(collect_message, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc) return refuse("the document could not be opened");
  if (doc->is_locked()) {
    g_messages.clear();
    return refuse("the document is password-protected");
  }
  const int count = doc->pages();
  for (int i = 0; i < count; ++i) {
    std::string text;
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      const poppler::byte_array u8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text.assign(u8.begin(), u8.end());
    }
    if (!write_all(std::to_string(text.size()) + "\n") || !write_all(text)) return kRefused;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--memory-limit-mb") {
      const unsigned long long mb = std::strtoull(argv[i + 1], nullptr, 10);
      if (mb > 0) {
        const rlim_t bytes = static_cast<rlim_t>(mb) << 20;
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
      }
    }
  }
  try {
    std::string pdf;
    if (!read_all(STDIN_FILENO, pdf)) return refuse("the document could not be read");
    if (pdf.empty()) return refuse("the file is empty");
    if (pdf.size() > static_cast<std::size_t>(INT32_MAX)) return refuse("the file is too large");
    run_test_hooks(pdf);
    return extract(pdf);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception& e) {
    g_messages.clear();
    return refuse(e.what());
  }
}
