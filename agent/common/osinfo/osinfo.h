// Identifies the Linux distribution from the release files under /etc, once per process.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vezevodu::osinfo {

inline constexpr std::string_view kDefaultOsName = "linux";
inline constexpr std::string_view kDefaultOsVersion = "Unknown";

// The distribution's name and version. The first call reads the release files and logs
// "osName:..., osVersion:..." through the plain logger; later calls return the same pair.
std::pair<std::string, std::string> GetOsNameVersion();

// The first run of name characters (letters, digits, "_", "/", blank, tab, line feed,
// form feed, carriage return) in `text`, or "".
std::string MatchName(std::string_view text);
// The first run of digits, optionally with one point and more digits, in `text`, or "".
std::string MatchVersion(std::string_view text);

// Reads the name and version from os-release content (NAME= and VERSION= lines).
std::pair<std::string, std::string> ParseOsRelease(std::string_view content);

// Tests only: forgets the stored pair so that the next call reads the files again.
void ResetForTesting();

}  // namespace vezevodu::osinfo
