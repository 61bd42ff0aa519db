// Shared set-up of the fuzz targets: quiet loggers, and the fuzzer's input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vezevodu::fuzz {

// Sends the plain logger's lines nowhere (the plugin logger writes nowhere until set), so
// that a run spends its time in the code under test rather than on standard error.
void QuietLoggers();

// A per-process scratch file name for targets that feed their input through a file: in
// /dev/shm when it exists (a rewrite there costs no disk flush), else the temporary
// directory. The file is removed at exit.
std::string ScratchFile(const std::string& name);

inline std::string AsText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Stops the run with a message naming the broken property (a crash for the fuzzer).
[[noreturn]] void Fail(const char* what);

}  // namespace vezevodu::fuzz
