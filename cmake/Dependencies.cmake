# Third-party libraries, gathered into two interface targets: lirvex::deps (headless core)
# and lirvex::desktop_deps (GTK, WebKitGTK, tray).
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
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Media: image decoding (stb_image and its resizer, WebP) and regular expressions with captures.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Debian builds cpp-httplib as a library; its flags (TLS, zlib, brotli) must match that build.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# ONNX Runtime 1.20, put under third_party/ by scripts/install_onnxruntime.sh.
set(LIRVEX_ORT_DIR "${CMAKE_CURRENT_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime folder")
if(NOT EXISTS "${LIRVEX_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime missing: run scripts/install_deps.sh")
endif()
add_library(onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${LIRVEX_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${LIRVEX_ORT_DIR}/include")
# The runtime is 1.20 and the headers 1.21: the API is initialised by hand with version 20.
target_compile_definitions(onnxruntime INTERFACE ORT_API_MANUAL_INIT)

add_library(lirvex_deps INTERFACE)
add_library(lirvex::deps ALIAS lirvex_deps)
target_link_libraries(lirvex_deps INTERFACE
  SQLite::SQLite3 nlohmann_json::nlohmann_json OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  PkgConfig::UTF8PROC PkgConfig::POPPLER_CPP PkgConfig::LIBZIP PkgConfig::BROTLI
  PkgConfig::SODIUM PkgConfig::HTTPLIB PkgConfig::STB PkgConfig::WEBP PkgConfig::RE2 onnxruntime Threads::Threads)
# Oniguruma exports the POSIX names regcomp/regexec, which would capture other users of the C library's
# regular expressions; the tokenizer loads it privately at run time, so only its headers are used here.
target_include_directories(lirvex_deps INTERFACE ${ONIG_INCLUDE_DIRS})
target_link_libraries(lirvex_deps INTERFACE ${CMAKE_DL_LIBS})
# Standalone Asio is header-only.
target_compile_definitions(lirvex_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

if(LIRVEX_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  add_library(lirvex_desktop_deps INTERFACE)
  add_library(lirvex::desktop_deps ALIAS lirvex_desktop_deps)
  target_link_libraries(lirvex_desktop_deps INTERFACE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::APPINDICATOR
    PkgConfig::LIBSECRET)
endif()
