// The client core's version and the identification texts it sends with every request.
#pragma once

#include <string>
#include <string_view>

namespace vezevodu::common {

inline constexpr std::string_view kSDKProductToken = "Tovrik-SDK";
inline constexpr std::string_view kVersionMajor = "27";
inline constexpr std::string_view kVersionMinor = "0";
inline constexpr std::string_view kVersionPatch = "0";

// "27.0.0".
const std::string& Version();

// "Tovrik-SDK/27.0.0 (linux/amd64; gcc/12.2.0)": product, version, operating system,
// processor architecture, and the compiler the client was built with.
const std::string& DefaultUserAgent();

// The value of the "vqt-client-info" header: "Tovrik-SDK/27.0.0".
const std::string& ClientInfo();

}  // namespace vezevodu::common
