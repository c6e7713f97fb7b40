// The build's identity, made when the build is configured: the executable and every private module carry the
// same one, and a module hands its functions only to a caller of its own build, so a process that was
// started before an update never runs a newer module (whose types it may lay out otherwise). Included only by
// the files that the build gives LIRVEX_BUILD_IDENTITY (the loader and each module's entry).
#pragma once

#include <cstring>

#ifndef LIRVEX_BUILD_IDENTITY
#error "LIRVEX_BUILD_IDENTITY is given by src/CMakeLists.txt to the files that stamp or check a module"
#endif

namespace util {
namespace {  // each module keeps its own copy: never one that the loading program's could stand in for

constexpr char kThisBuild[] = LIRVEX_BUILD_IDENTITY;

// A module's entry asks this of its caller's identity.
inline bool same_build(const char* caller) { return caller != nullptr && std::strcmp(caller, kThisBuild) == 0; }

}  // namespace
}  // namespace util
