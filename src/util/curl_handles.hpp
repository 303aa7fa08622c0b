#pragma once
// The libcurl handles every HTTP client of the program shares: the one process-wide initialisation
// and owners for easy handles and header lists.
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace talvora_offline_lib::util {

inline void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

}  // namespace talvora_offline_lib::util
