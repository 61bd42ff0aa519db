// Whole writes to file descriptors, the one loop behind every log writer and every notice
// written straight to standard output or standard error.
#pragma once

#include <cstddef>
#include <string_view>

namespace vezevodu::base {

// Writes all of `bytes` to `fd`, going on after short writes and after interruptions by a
// signal. Returns 0 when everything was written, else the errno of the failed write (EIO
// when the descriptor takes no more bytes). `written`, when given, receives the number of
// bytes written either way. Safe in a signal handler: it allocates nothing.
int WriteFully(int fd, std::string_view bytes, size_t* written = nullptr) noexcept;

}  // namespace vezevodu::base
