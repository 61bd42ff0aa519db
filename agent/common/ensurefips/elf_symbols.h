// A small reader of 64-bit little-endian ELF files: just enough to list the names in the
// static symbol table (.symtab) of an executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::ensurefips {

// An opened ELF file whose headers have been checked.
class ElfFile {
 public:
  // Reads and checks the file header and section headers through the open descriptor
  // `fd` (not taken over). Errors: "bad magic number", "unsupported ELF class",
  // "unsupported byte order", and texts naming a header that lies outside the file.
  static base::Result<ElfFile> Parse(int fd);

  // The names of the static symbol table's entries, in table order, without the null
  // entry at index 0. Error "no symbol section" when the file has no .symtab (a stripped
  // executable), or a text naming the damaged table.
  base::Result<std::vector<std::string>> StaticSymbolNames() const;

  // How many names of the static symbol table contain `marker`; the same checks and
  // errors as StaticSymbolNames, without copying any name. Reads the symbol table and its
  // string table, nothing else.
  base::Result<size_t> CountStaticSymbolsContaining(std::string_view marker) const;

  ElfFile() = default;

 private:
  struct Section {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint64_t entsize = 0;
  };

  // Bytes of the file: mapped read-only where the file allows it (nothing is copied, and
  // only the pages looked at are read), read into memory otherwise.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(Bytes&& other) noexcept { *this = std::move(other); }
    Bytes& operator=(Bytes&& other) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes();
    std::string_view view() const {
      return map_ != nullptr ? std::string_view(static_cast<const char*>(map_) + skip_, size_)
                             : std::string_view(copy_);
    }

   private:
    friend class ElfFile;
    void* map_ = nullptr;  // whole pages, the range starting `skip_` bytes into the first
    size_t map_size_ = 0;
    size_t skip_ = 0;
    size_t size_ = 0;
    std::string copy_;  // the range, when it is not mapped
  };

  // The static symbol table and its string table, whole.
  struct SymbolTable {
    Bytes symbols;
    Bytes strings;
    size_t count = 0;                          // entries, the null entry included
    size_t last_nul = std::string_view::npos;  // of `strings`
    // Where the name of entry `i` (1 <= i < count) starts in `strings`. Errors name a
    // name offset outside the string table, or a name without its terminating NUL.
    base::Result<size_t> NameAt(size_t i) const;
  };

  base::Result<std::string> ReadRange(uint64_t offset, uint64_t size) const;
  base::Result<Bytes> MapRange(uint64_t offset, uint64_t size) const;
  base::Result<SymbolTable> ReadStaticSymbolTable() const;

  int fd_ = -1;
  uint64_t file_size_ = 0;
  std::vector<Section> sections_;
};

}  // namespace vezevodu::ensurefips
