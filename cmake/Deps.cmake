# Imported targets for every dependency. Debian's packages come through pkg-config or CMake's own
# find modules; ONNX Runtime, llama.cpp, whisper.cpp and sqlite-vec come from the dependency cache
# that scripts/setup.sh fills (TALVORA_DEPS_DIR).
set(TALVORA_DEPS_DIR "$ENV{TALVORA_DEPS_DIR}" CACHE PATH "Dependency cache made by scripts/setup.sh")
if(NOT TALVORA_DEPS_DIR OR NOT EXISTS "${TALVORA_DEPS_DIR}/.complete")
  message(FATAL_ERROR "TALVORA_DEPS_DIR (${TALVORA_DEPS_DIR}) is not a complete dependency cache: run scripts/setup.sh")
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
# Local times of meetings: the time-zone part of the date library over the system's zone database.
find_package(date REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The desktop host: the web view, the tray item and system notifications; brotli for the embedded
# front end.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Documents: PDF text, Markdown with source positions, PDF writing with a private font set.
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET pangocairo pangofc fontconfig cairo-pdf)
# API keys in the Secret Service.
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The sound server (microphone and system-audio capture, meeting detection's recording streams)
# and the display's active window.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# Dictation's desktop edge: focus, global shortcuts, the raw keyboard watch and the paste keystroke;
# the screen recording's display checks (shared memory, the primary output's area).
pkg_check_modules(XDICT REQUIRED IMPORTED_TARGET x11 xtst xi xext xrandr)
# Linear-time regular expressions over user text. The library only: its pkg-config flags would
# change every compile line.
find_library(RE2_LIB re2 REQUIRED)

function(talvora_alias name)
  add_library(talvora::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(talvora::${name} INTERFACE ${ARGN})
endfunction()

talvora_alias(sqlite3 PkgConfig::SQLITE3)
# Headers only: libonig is opened privately at run time (util/onig_regex.cpp) because its POSIX
# regcomp/regexec exports would replace glibc's for the whole process.
add_library(talvora::onig INTERFACE IMPORTED GLOBAL)
target_include_directories(talvora::onig SYSTEM INTERFACE ${ONIG_INCLUDE_DIRS})
talvora_alias(zip PkgConfig::LIBZIP)
# The streaming ZIP64 writer of the transfer bundles. The library only: its pkg-config include
# folder holds a zip.h of its own that would shadow libzip's; code includes <minizip/zip.h>.
find_library(MINIZIP_LIB minizip REQUIRED)
talvora_alias(minizip ${MINIZIP_LIB})
talvora_alias(meeting_probe PkgConfig::LIBPULSE PkgConfig::XCB)
talvora_alias(gtk PkgConfig::GTK3)
talvora_alias(x11 PkgConfig::XDICT)
talvora_alias(webkit PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::LIBNOTIFY)
talvora_alias(brotli PkgConfig::BROTLI)
talvora_alias(fmt fmt::fmt)
talvora_alias(json nlohmann_json::nlohmann_json)
talvora_alias(openssl OpenSSL::Crypto OpenSSL::SSL)
talvora_alias(curl CURL::libcurl)
talvora_alias(icu ICU::i18n ICU::uc ICU::data)
# Debian ships cpp-httplib compiled: its header declares, the library defines.
talvora_alias(httplib PkgConfig::HTTPLIB)
talvora_alias(poppler PkgConfig::POPPLER)
talvora_alias(pango PkgConfig::PANGO)
talvora_alias(secret PkgConfig::SECRET)
talvora_alias(pulse PkgConfig::LIBPULSE)
talvora_alias(re2 ${RE2_LIB})
# Tables and strikethrough live in the extensions library, which ships no .pc file; it goes first.
find_library(CMARK_EXT_LIB cmark-gfm-extensions REQUIRED)
talvora_alias(cmark ${CMARK_EXT_LIB} PkgConfig::CMARK)
# The text language detector. Debian ships no .pc file for it; link libcld2 only (adding
# libcld2_full made short texts come out worse).
find_library(CLD2_LIB cld2 REQUIRED)
find_path(CLD2_INCLUDE cld2/public/compact_lang_det.h REQUIRED)
add_library(talvora::cld2 INTERFACE IMPORTED GLOBAL)
target_link_libraries(talvora::cld2 INTERFACE ${CLD2_LIB})
target_include_directories(talvora::cld2 SYSTEM INTERFACE ${CLD2_INCLUDE})

# The difference of two texts that segment edits move highlights and redactions through: the
# header-only Diff Template Library (Myers' algorithm).
find_path(DTL_INCLUDE dtl/dtl.hpp REQUIRED)
add_library(talvora::dtl INTERFACE IMPORTED GLOBAL)
target_include_directories(talvora::dtl SYSTEM INTERFACE ${DTL_INCLUDE})

set(_deps ${TALVORA_DEPS_DIR})

add_library(talvora::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(talvora::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${_deps}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_deps}/include/onnxruntime
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include/onnxruntime)

# One ggml for the whole process: whisper.cpp was built against llama.cpp's ggml.
foreach(lib ggml-base ggml-cpu ggml llama)
  add_library(talvora::_${lib} SHARED IMPORTED GLOBAL)
  set_target_properties(talvora::_${lib} PROPERTIES IMPORTED_LOCATION ${_deps}/llama/lib/lib${lib}.so)
endforeach()
add_library(talvora::ggml INTERFACE IMPORTED GLOBAL)
target_link_libraries(talvora::ggml INTERFACE talvora::_ggml talvora::_ggml-base talvora::_ggml-cpu)
target_include_directories(talvora::ggml SYSTEM INTERFACE ${_deps}/llama/include)
add_library(talvora::llama INTERFACE IMPORTED GLOBAL)
target_link_libraries(talvora::llama INTERFACE talvora::_llama talvora::ggml)

add_library(talvora::_whisper SHARED IMPORTED GLOBAL)
set_target_properties(talvora::_whisper PROPERTIES IMPORTED_LOCATION ${_deps}/whisper/lib/libwhisper.so)
add_library(talvora::whisper INTERFACE IMPORTED GLOBAL)
target_link_libraries(talvora::whisper INTERFACE talvora::_whisper talvora::ggml)
target_include_directories(talvora::whisper SYSTEM INTERFACE ${_deps}/whisper/include)

# The executables find the cached shared libraries without LD_LIBRARY_PATH.
set(CMAKE_BUILD_RPATH ${_deps}/lib ${_deps}/llama/lib ${_deps}/whisper/lib)
# libwhisper.so names the ggml libraries without a search path of its own. An old-style RPATH serves
# the lookups of the libraries' own dependencies too (a RUNPATH serves only the executable's), so an
# executable that uses whisper.cpp but no ggml symbol directly still starts.
add_link_options(LINKER:--disable-new-dtags)
set(CMAKE_INSTALL_RPATH ${_deps}/lib ${_deps}/llama/lib ${_deps}/whisper/lib)

# Files that the code and the tests load at run time.
set(TALVORA_VEC0_PATH ${_deps}/lib/vec0.so)
