// Linked into the executables of the sanitizer build. The leak checker's scan of dynamic TLS crashes on the
// thread-local storage of dlopen-ed libraries (RE2 in the text-pattern module), depending only on where things
// happen to lie in memory; calls through __tls_get_addr are therefore not tracked.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
