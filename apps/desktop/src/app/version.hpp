// What the program says about itself at start-up.
#pragma once

namespace vellicast {

// The release this build is; the update check compares against it.
inline constexpr const char* kVersion = "1.0.107";
inline constexpr const char* kOs = "linux";
#if defined(__x86_64__)
inline constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#else
inline constexpr const char* kArch = "unknown";
#endif
#ifdef NDEBUG
inline constexpr bool kDebugBuild = false;
#else
inline constexpr bool kDebugBuild = true;
#endif

}  // namespace vellicast
