// Compiled into every test executable (see tests/CMakeLists.txt). LeakSanitizer reads these when
// the process exits; AddressSanitizer reads its defaults at start.
//
// libonnxruntime keeps one small allocation for the life of the process and never frees it; LSan
// reports it in whichever test executable happens to load the library. libfontconfig loses a few
// kilobytes inside the font set it builds for the PDF export's private configuration (built once
// per process). libX11, GTK and the D-Bus connection GTK opens keep the display connections and caches of the
// X tests' keyboard watch and clipboard, which live to the end of the process; libXext may lose a first
// extension record when two threads look an extension up for the first time at once. Our own code and the other
// libraries stay fully checked.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libfontconfig.so\n"
         "leak:libX11.so\n"
         "leak:libXext.so\n"
         "leak:libXi.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libdbus-1.so\n";
}

// The list of matched suppressions is noise in every test log; real leaks are still reported.
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

// Undefined behaviour traps (the build compiles its checks as traps): a stack trace of the illegal
// instruction shows where. An ASAN_OPTIONS of the environment adds to these, it does not replace them.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }
