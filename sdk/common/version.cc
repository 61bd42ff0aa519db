/*
 * Builds the version and identification texts from the constants in the header, the target
 * platform and the compiler's own macros. Each text is formatted on first use and kept for the
 * life of the process, so callers may hold the reference.
 */
#include "sdk/common/version.h"

#include <fmt/format.h>

namespace vezevodu::common {

namespace {

constexpr std::string_view kOS = "linux";

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string Runtime() {
#if defined(__clang__)
  // Clang defines __GNUC__ too, so it has to be tested first.
  return fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++/unknown";
#endif
}

}  // namespace

// Initialisation of a local static is safe when several threads make the first call.
const std::string& Version() {
  static const std::string v = fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch);
  return v;
}

const std::string& DefaultUserAgent() {
  static const std::string ua =
      fmt::format("{}/{} ({}/{}; {})", kSDKProductToken, Version(), kOS, kArch, Runtime());
  return ua;
}

const std::string& ClientInfo() {
  static const std::string info = fmt::format("{}/{}", kSDKProductToken, Version());
  return info;
}

}  // namespace vezevodu::common
