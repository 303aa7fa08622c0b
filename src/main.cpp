#include "startup/entry.hpp"

int main(int argc, char** argv) { return talvora_offline_lib::startup::main_entry(argc, argv); }
