/*
 * Returns exit status 0 at once, whatever the command line holds.
 */
#include "app/entry.hpp"

namespace talvora_offline_lib::app {

int main_entry(int, char**) { return 0; }

}  // namespace talvora_offline_lib::app
