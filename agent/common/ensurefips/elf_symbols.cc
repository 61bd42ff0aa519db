#include "agent/common/ensurefips/elf_symbols.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace vezevodu::ensurefips {

namespace {

constexpr unsigned char kMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned char kClass64 = 2;
constexpr unsigned char kDataLittleEndian = 1;
constexpr size_t kFileHeaderSize = 64;
constexpr size_t kSectionHeaderSize = 64;
constexpr size_t kSymbolSize = 24;
constexpr uint32_t kSectionTypeSymtab = 2;
constexpr uint32_t kSectionTypeStrtab = 3;

template <class T>
T Load(std::string_view buf, size_t at) {
  T v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;  // the host is little-endian like the files we accept
}

}  // namespace

base::Result<std::string> ElfFile::ReadRange(uint64_t offset, uint64_t size) const {
  if (offset > file_size_ || size > file_size_ - offset) {
    return base::Errorf("range {}+{} lies outside the file of {} bytes", offset, size, file_size_);
  }
  std::string buf(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd_, buf.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PosixError("read", errno);
    if (n == 0) return base::Error::New("unexpected end of file");
    done += static_cast<size_t>(n);
  }
  return buf;
}

ElfFile::Bytes& ElfFile::Bytes::operator=(Bytes&& other) noexcept {
  if (this == &other) return *this;
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = std::exchange(other.map_, nullptr);
  map_size_ = std::exchange(other.map_size_, 0);
  skip_ = std::exchange(other.skip_, 0);
  size_ = std::exchange(other.size_, 0);
  copy_ = std::move(other.copy_);
  return *this;
}

ElfFile::Bytes::~Bytes() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

base::Result<ElfFile::Bytes> ElfFile::MapRange(uint64_t offset, uint64_t size) const {
  if (offset > file_size_ || size > file_size_ - offset) {
    return base::Errorf("range {}+{} lies outside the file of {} bytes", offset, size, file_size_);
  }
  Bytes bytes;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = offset - offset % page;
  const size_t length = static_cast<size_t>(offset - start + size);
  // Every page of the range is read: populating it in one call costs less than a page fault
  // for each.
  void* map = size == 0 ? MAP_FAILED
                        : ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_,
                                 static_cast<off_t>(start));
  if (map != MAP_FAILED) {
    bytes.map_ = map;
    bytes.map_size_ = length;
    bytes.skip_ = static_cast<size_t>(offset - start);
    bytes.size_ = static_cast<size_t>(size);
    return bytes;
  }
  base::Result<std::string> read = ReadRange(offset, size);
  if (!read.ok()) return read.error();
  bytes.copy_ = std::move(*read);
  return bytes;
}

base::Result<ElfFile> ElfFile::Parse(int fd) {
  static_assert(std::endian::native == std::endian::little);
  ElfFile f;
  f.fd_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::PosixError("stat", errno);
  f.file_size_ = static_cast<uint64_t>(st.st_size);
  if (f.file_size_ < 16) return base::Error::New("unexpected end of file");
  base::Result<std::string> ident = f.ReadRange(0, 16);
  if (!ident.ok()) return ident.error();
  if (std::memcmp(ident->data(), kMagic, sizeof kMagic) != 0) {
    return base::Error::New("bad magic number");
  }
  if (static_cast<unsigned char>((*ident)[4]) != kClass64) {
    return base::Errorf("unsupported ELF class {}", static_cast<int>((*ident)[4]));
  }
  if (static_cast<unsigned char>((*ident)[5]) != kDataLittleEndian) {
    return base::Errorf("unsupported byte order {}", static_cast<int>((*ident)[5]));
  }
  base::Result<std::string> hdr = f.ReadRange(0, kFileHeaderSize);
  if (!hdr.ok()) return hdr.error();
  const uint64_t shoff = Load<uint64_t>(*hdr, 0x28);
  const uint16_t shentsize = Load<uint16_t>(*hdr, 0x3a);
  uint64_t shnum = Load<uint16_t>(*hdr, 0x3c);
  if (shoff == 0) return f;  // no section headers at all
  if (shentsize != kSectionHeaderSize) {
    return base::Errorf("invalid section header entry size {}", shentsize);
  }
  // A section count that does not fit the header lives in section header 0.
  if (shnum == 0) {
    base::Result<std::string> first = f.ReadRange(shoff, kSectionHeaderSize);
    if (!first.ok()) return base::Wrapf(first.error(), "section header 0: {}", first.error());
    shnum = Load<uint64_t>(*first, 0x20);
  }
  if (shnum > f.file_size_ / kSectionHeaderSize) {
    return base::Errorf("invalid section header count {}", shnum);
  }
  base::Result<std::string> table = f.ReadRange(shoff, shnum * kSectionHeaderSize);
  if (!table.ok()) {
    return base::Wrapf(table.error(), "section header table: {}", table.error());
  }
  for (uint64_t i = 0; i < shnum; ++i) {
    const size_t at = i * kSectionHeaderSize;
    Section s;
    s.type = Load<uint32_t>(*table, at + 0x04);
    s.offset = Load<uint64_t>(*table, at + 0x18);
    s.size = Load<uint64_t>(*table, at + 0x20);
    s.link = Load<uint32_t>(*table, at + 0x28);
    s.entsize = Load<uint64_t>(*table, at + 0x38);
    f.sections_.push_back(s);
  }
  return f;
}

base::Result<ElfFile::SymbolTable> ElfFile::ReadStaticSymbolTable() const {
  const Section* symtab = nullptr;
  for (const Section& s : sections_) {
    if (s.type == kSectionTypeSymtab) {
      symtab = &s;
      break;
    }
  }
  if (symtab == nullptr) return base::Error::New("no symbol section");
  if (symtab->entsize != kSymbolSize || symtab->size % kSymbolSize != 0) {
    return base::Errorf("invalid symbol table entry size {}", symtab->entsize);
  }
  if (symtab->link >= sections_.size() || sections_[symtab->link].type != kSectionTypeStrtab) {
    return base::Errorf("invalid string table section {}", symtab->link);
  }
  const Section& strtab = sections_[symtab->link];
  SymbolTable table;
  base::Result<Bytes> syms = MapRange(symtab->offset, symtab->size);
  if (!syms.ok()) return base::Wrapf(syms.error(), "symbol table: {}", syms.error());
  base::Result<Bytes> strs = MapRange(strtab.offset, strtab.size);
  if (!strs.ok()) return base::Wrapf(strs.error(), "string table: {}", strs.error());
  table.symbols = std::move(*syms);
  table.strings = std::move(*strs);
  table.count = symtab->size / kSymbolSize;
  table.last_nul = table.strings.view().rfind('\0');
  return table;
}

base::Result<size_t> ElfFile::SymbolTable::NameAt(size_t i) const {
  const uint32_t name_at = Load<uint32_t>(symbols.view(), i * kSymbolSize);
  if (name_at >= strings.view().size()) {
    return base::Errorf("symbol {}: name offset {} lies outside the string table", i, name_at);
  }
  if (last_nul == std::string_view::npos || name_at > last_nul) {
    return base::Errorf("symbol {}: name is not terminated", i);
  }
  return name_at;
}

base::Result<std::vector<std::string>> ElfFile::StaticSymbolNames() const {
  base::Result<SymbolTable> table = ReadStaticSymbolTable();
  if (!table.ok()) return table.error();
  std::vector<std::string> names;
  names.reserve(table->count);
  for (size_t i = 1; i < table->count; ++i) {
    base::Result<size_t> at = table->NameAt(i);
    if (!at.ok()) return at.error();
    names.emplace_back(table->strings.view().data() + *at);
  }
  return names;
}

base::Result<size_t> ElfFile::CountStaticSymbolsContaining(std::string_view marker) const {
  base::Result<SymbolTable> table = ReadStaticSymbolTable();
  if (!table.ok()) return table.error();
  const std::string_view strings = table->strings.view();
  // A statically linked executable names tens of thousands of symbols, and only a few
  // hundred carry the marker. Rather than searching every name, find the marker's
  // occurrences in the string table once: a name contains the marker exactly when it
  // starts at or before an occurrence inside the same NUL-terminated string (names may
  // start inside other names, sharing their ends). Those starting places form a few spans,
  // in ascending order.
  struct Span {
    size_t first;
    size_t last;
  };
  std::vector<Span> spans;
  if (!marker.empty()) {
    for (size_t at = strings.find(marker); at != std::string_view::npos;
         at = strings.find(marker, at + 1)) {
      const size_t nul = strings.rfind('\0', at);
      const size_t first = nul == std::string_view::npos ? 0 : nul + 1;
      if (!spans.empty() && first <= spans.back().last + 1) {
        spans.back().last = at;
      } else {
        spans.push_back({first, at});
      }
    }
  }
  auto contains = [&](size_t name_at) {
    auto after = std::upper_bound(spans.begin(), spans.end(), name_at,
                                  [](size_t v, const Span& s) { return v < s.first; });
    return after != spans.begin() && name_at <= std::prev(after)->last;
  };
  size_t count = 0;
  for (size_t i = 1; i < table->count; ++i) {
    base::Result<size_t> at = table->NameAt(i);
    if (!at.ok()) return at.error();
    if (marker.empty() || contains(*at)) ++count;
  }
  return count;
}

}  // namespace vezevodu::ensurefips
