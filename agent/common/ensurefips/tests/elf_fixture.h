// Test helpers: small hand-built ELF64 files and a temporary file to read them from.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vezevodu::ensurefips::elftest {

template <class T>
void PutAt(std::string& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// An ELF64 little-endian file with sections [null, .symtab, .strtab] holding one symbol
// per name (after the null symbol), or with a null section only.
inline std::string BuildElf(const std::vector<std::string>& names, bool with_symtab = true) {
  std::string strtab(1, '\0');
  std::vector<uint32_t> offsets;
  for (const std::string& n : names) {
    offsets.push_back(static_cast<uint32_t>(strtab.size()));
    strtab += n;
    strtab += '\0';
  }
  std::string symtab(24 * (names.size() + 1), '\0');
  for (size_t i = 0; i < names.size(); ++i) PutAt<uint32_t>(symtab, 24 * (i + 1), offsets[i]);

  std::string file(64, '\0');
  const char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(file.data(), ident, sizeof ident);
  PutAt<uint16_t>(file, 0x10, 2);     // executable
  PutAt<uint16_t>(file, 0x12, 0x3e);  // x86-64
  PutAt<uint32_t>(file, 0x14, 1);
  PutAt<uint16_t>(file, 0x34, 64);
  const uint64_t symtab_off = file.size();
  if (with_symtab) file += symtab;
  const uint64_t strtab_off = file.size();
  if (with_symtab) file += strtab;
  const uint64_t shoff = file.size();
  const uint16_t shnum = with_symtab ? 3 : 1;
  file += std::string(64 * shnum, '\0');
  if (with_symtab) {
    const size_t s1 = shoff + 64, s2 = shoff + 128;
    PutAt<uint32_t>(file, s1 + 0x04, 2);  // SHT_SYMTAB
    PutAt<uint64_t>(file, s1 + 0x18, symtab_off);
    PutAt<uint64_t>(file, s1 + 0x20, symtab.size());
    PutAt<uint32_t>(file, s1 + 0x28, 2);  // its names are in section 2
    PutAt<uint64_t>(file, s1 + 0x38, 24);
    PutAt<uint32_t>(file, s2 + 0x04, 3);  // SHT_STRTAB
    PutAt<uint64_t>(file, s2 + 0x18, strtab_off);
    PutAt<uint64_t>(file, s2 + 0x20, strtab.size());
  }
  PutAt<uint64_t>(file, 0x28, shoff);
  PutAt<uint16_t>(file, 0x3a, 64);
  PutAt<uint16_t>(file, 0x3c, shnum);
  return file;
}

// Points the first real symbol's name at `offset` (files built by BuildElf).
inline void SetFirstSymbolNameOffset(std::string& file, uint32_t offset) {
  PutAt<uint32_t>(file, 64 + 24, offset);
}

// A temporary file with the given bytes, open for reading; removed on destruction.
class TempElf {
 public:
  explicit TempElf(const std::string& bytes) {
    char tmpl[] = "/tmp/vz-elf-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    if (!bytes.empty()) (void)!::write(fd_, bytes.data(), bytes.size());
  }
  ~TempElf() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace vezevodu::ensurefips::elftest
