# Third-party libraries. Each module links the ones it uses (src/CMakeLists.txt); lirvex::desktop_deps
# (GTK, WebKitGTK, tray) only the desktop module.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# Tests only: they sign with it what the updater checks with libcrypto.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Media: image decoding (stb_image and its resizer, WebP) and regular expressions with captures.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Debian builds cpp-httplib as a library; its flags (TLS, zlib, brotli) must match that build. Tests only.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# ONNX Runtime 1.20, put under third_party/ by scripts/install_onnxruntime.sh. The indexer opens it with dlopen
# when the first model loads (it needs only OrtGetApiBase), so nothing links it: only its headers are used.
set(LIRVEX_ORT_DIR "${CMAKE_CURRENT_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime folder")
if(NOT EXISTS "${LIRVEX_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime missing: run scripts/install_deps.sh")
endif()
get_filename_component(LIRVEX_ORT_LIBRARY "${LIRVEX_ORT_DIR}/lib/libonnxruntime.so.1" REALPATH)
add_library(lirvex_onnxruntime_headers INTERFACE)
add_library(lirvex::onnxruntime_headers ALIAS lirvex_onnxruntime_headers)
target_include_directories(lirvex_onnxruntime_headers INTERFACE "${LIRVEX_ORT_DIR}/include")
# The runtime is 1.20 and the headers 1.21: the API is initialised by hand with version 20.
target_compile_definitions(lirvex_onnxruntime_headers INTERFACE ORT_API_MANUAL_INIT)
# For tests that call the runtime directly.
add_library(onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${LIRVEX_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_LINK_LIBRARIES lirvex::onnxruntime_headers)

# What every module sees: the JSON library, threads and the compile flags below.
add_library(lirvex_common INTERFACE)
add_library(lirvex::common ALIAS lirvex_common)
target_link_libraries(lirvex_common INTERFACE nlohmann_json::nlohmann_json Threads::Threads)

# Standalone Asio is header-only.
add_library(lirvex_asio INTERFACE)
add_library(lirvex::asio ALIAS lirvex_asio)
target_compile_definitions(lirvex_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# Oniguruma exports the POSIX names regcomp/regexec, which would capture other users of the C library's
# regular expressions; the tokenizer loads it privately at run time, so only its headers are used
# (ONIG_INCLUDE_DIRS).

if(LIRVEX_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_library(lirvex_desktop_deps INTERFACE)
  add_library(lirvex::desktop_deps ALIAS lirvex_desktop_deps)
  target_link_libraries(lirvex_desktop_deps INTERFACE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::APPINDICATOR
    PkgConfig::LIBSECRET)
endif()
