// Texts that the file utilities and the rewrite journal (journal/journal.h) both use: the
// journal's steps fail and log as the file operations they are built from.
#pragma once

#include <string_view>

namespace vezevodu::fileutil {

inline constexpr std::string_view kErrEmptyWrite = "cannot write empty path file";
inline constexpr std::string_view kErrEmptyRead = "cannot read empty path file";

inline constexpr std::string_view kMsgWriteFailed = "Failed to write bytes to the file";
inline constexpr std::string_view kMsgWritten = "Successfully wrote bytes to the file";
inline constexpr std::string_view kMsgReadFailed = "Failed to read the file";
inline constexpr std::string_view kMsgReadSourceFailed = "Failed to read the source file";
inline constexpr std::string_view kMsgWriteDestFailed = "Failed to write into the destination file";
inline constexpr std::string_view kMsgSyncFailed = "Failed to sync the file";

}  // namespace vezevodu::fileutil
