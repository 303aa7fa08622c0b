/*
 * Runs OpenSSL's set-up on the first call; later calls do nothing more.
 */
#include "util/openssl_init.hpp"

#include <openssl/crypto.h>

namespace talvora_offline_lib::util {

void init_openssl() {
  static const bool once = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)once;
}

}  // namespace talvora_offline_lib::util
