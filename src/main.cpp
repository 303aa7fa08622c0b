#include "app/entry.hpp"

int main(int argc, char** argv) { return talvora_offline_lib::app::main_entry(argc, argv); }
