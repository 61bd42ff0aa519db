#include "agent/common/scheduler/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "agent/common/scheduler/throw_site.h"

namespace vezevodu::scheduler {

namespace {

constexpr int kMaxFrames = 128;
constexpr std::string_view kUnknownType = "unknown";
constexpr std::string_view kUnknownFunction = "??";
constexpr std::string_view kSelfExe = "/proc/self/exe";

// What the thread recorded at its last throw. Plain thread-local storage: the throw hook
// runs on the throwing thread only and must not allocate.
struct ThrowSite {
  int recording = 0;  // nesting depth of ThrowSiteRecording
  const void* object = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};
thread_local ThrowSite t_site;

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = (status == 0 && out != nullptr) ? out : name;
  std::free(out);
  return text;
}

// A read-only mapping of a whole file, unmapped at the end.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // A pointer to `n` bytes at `offset`, or null when they are not all inside the file.
  const char* At(uint64_t offset, uint64_t n) const {
    if (data_ == nullptr || offset > size_ || n > size_ - offset) return nullptr;
    return data_ + offset;
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

struct Lookup {
  uintptr_t address;  // as the object's symbol table counts it
  std::string name;   // filled when a function symbol covers the address
  uintptr_t offset = 0;
};

// Names the addresses from the function symbols of the ELF file at `path`: the static
// table (.symtab) when the file has one, its dynamic table otherwise. Malformed or
// unreadable files name nothing.
void NameFromSymbolTable(const char* path, std::vector<Lookup*>& lookups) {
  MappedFile file(path);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.At(0, sizeof(Elf64_Ehdr)));
  if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr)) {
    return;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(
      file.At(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)));
  if (sections == nullptr) return;
  const Elf64_Shdr* table = nullptr;
  for (int type : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (uint16_t i = 0; i < eh->e_shnum && table == nullptr; ++i) {
      if (sections[i].sh_type == static_cast<uint32_t>(type)) table = &sections[i];
    }
    if (table != nullptr) break;
  }
  if (table == nullptr || table->sh_link >= eh->e_shnum || table->sh_entsize != sizeof(Elf64_Sym)) {
    return;
  }
  const Elf64_Shdr& strtab = sections[table->sh_link];
  const char* strings = file.At(strtab.sh_offset, strtab.sh_size);
  const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.At(table->sh_offset, table->sh_size));
  if (strings == nullptr || syms == nullptr) return;
  const size_t n = table->sh_size / sizeof(Elf64_Sym);
  for (size_t i = 0; i < n; ++i) {
    const Elf64_Sym& s = syms[i];
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_size == 0 || s.st_name >= strtab.sh_size) {
      continue;
    }
    for (Lookup* l : lookups) {
      if (l->name.empty() && l->address >= s.st_value && l->address - s.st_value < s.st_size) {
        const char* name = strings + s.st_name;
        l->name = Demangle(std::string(name, strnlen(name, strtab.sh_size - s.st_name)).c_str());
        l->offset = l->address - s.st_value;
      }
    }
  }
}

}  // namespace

namespace internal {

void RecordThrowSite(const void* object, const void* thrower) noexcept {
  ThrowSite& site = t_site;
  if (site.recording == 0) return;
  site.object = object;
  // The trace starts at the throwing function. What lies above it (this function, the
  // interposed __cxa_throw, and in instrumented builds the sanitizer's own frames) differs
  // from build to build, so the frame is found by its return address; the two frames of
  // an uninstrumented build are the fallback.
  const int n = ::backtrace(site.frames, kMaxFrames);
  int skip = std::min(n, 2);
  for (int i = 0; i < n; ++i) {
    if (site.frames[i] == thrower) {
      skip = i;
      break;
    }
  }
  std::memmove(site.frames, site.frames + skip, sizeof(void*) * static_cast<size_t>(n - skip));
  site.count = n - skip;
}

}  // namespace internal

ThrowSiteRecording::ThrowSiteRecording() {
  (void)internal::ThrowHookLinked();
  // The first backtrace() of a process loads the unwinder, which allocates: do it here,
  // not inside a throw.
  void* warm[1];
  (void)::backtrace(warm, 1);
  if (t_site.recording++ == 0) t_site.count = 0;
}

ThrowSiteRecording::~ThrowSiteRecording() { --t_site.recording; }

StackFrames HandledExceptionStack(const void* object) {
  const ThrowSite& site = t_site;
  if (site.count > 0 && (object == nullptr || object == site.object)) {
    return StackFrames(site.frames, site.frames + site.count);
  }
  return CurrentStack();
}

StackFrames CurrentStack() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  // Leaves out this function itself.
  return n > 1 ? StackFrames(frames + 1, frames + n) : StackFrames();
}

std::string HandledExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type != nullptr ? Demangle(type->name()) : std::string(kUnknownType);
}

std::string FormatStackTrace(const StackFrames& frames, size_t max_bytes) {
  const void* self_base = nullptr;
  if (Dl_info self{}; ::dladdr(reinterpret_cast<const void*>(&FormatStackTrace), &self) != 0) {
    self_base = self.dli_fbase;
  }
  std::vector<Lookup> lookups(frames.size());
  std::vector<std::string> objects(frames.size());
  std::map<std::string, std::vector<Lookup*>> unnamed;  // by the file to read
  for (size_t i = 0; i < frames.size(); ++i) {
    // Every frame is a return address: look up the byte before it, which lies in the call
    // even when the call was its function's last instruction (a call of a function that
    // never returns, such as the one that throws).
    const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    Lookup& l = lookups[i];
    l.address = pc;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(pc), &info) == 0) continue;
    objects[i] = info.dli_fname != nullptr ? info.dli_fname : "";
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      l.name = Demangle(info.dli_sname);
      l.offset = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
      continue;
    }
    // Not in the dynamic symbols (the executable's own functions, say): the file's symbol
    // table, whose values count from the load address in position-independent objects.
    const auto* eh = static_cast<const Elf64_Ehdr*>(info.dli_fbase);
    if (eh != nullptr && eh->e_type == ET_DYN) {
      l.address = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    const bool self = info.dli_fbase == self_base || objects[i].empty();
    unnamed[self ? std::string(kSelfExe) : objects[i]].push_back(&l);
  }
  for (auto& [path, list] : unnamed) NameFromSymbolTable(path.c_str(), list);

  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Lookup& l = lookups[i];
    std::string_view object = objects[i];
    if (const size_t slash = object.rfind('/'); slash != std::string_view::npos) {
      object.remove_prefix(slash + 1);
    }
    const std::string line =
        l.name.empty()
            ? fmt::format("#{} {} {} ({})\n", i, frames[i], kUnknownFunction, object)
            : fmt::format("#{} {} {}+{:#x} ({})\n", i, frames[i], l.name, l.offset, object);
    if (out.size() + line.size() > max_bytes) break;
    out += line;
  }
  return out;
}

}  // namespace vezevodu::scheduler
