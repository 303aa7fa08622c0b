#pragma once

namespace talvora_offline_lib::util {

// Initialises OpenSSL once for the process without its clean-up at exit: that clean-up would run
// while pool threads may still hash or draw random bytes. Its state lives as long as the process.
void init_openssl();

}  // namespace talvora_offline_lib::util
