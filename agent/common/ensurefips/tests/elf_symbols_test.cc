/*
 * Feeds ELF64 files built in memory, and at the end the test's own executable, to the symbol
 * reader and checks what it returns. A test builds the bytes, may damage them, writes them to a
 * temporary file and passes its descriptor to ElfFile::Parse, which checks the headers. Names can
 * be listed or counted only after Parse succeeds, and those calls can still fail on the symbol and
 * string tables.
 */
#include "agent/common/ensurefips/elf_symbols.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/common/ensurefips/tests/elf_fixture.h"

namespace vezevodu::ensurefips {
namespace {

// Three names go in and three come out, in table order: the null symbol at index 0 is left out,
// while a real symbol with an empty name is kept as an empty string.
TEST(ElfFileTest, ReadsStaticSymbolNames) {
  elftest::TempElf f(elftest::BuildElf({"main", "SSL_CTX_new@OPENSSL_3.0.0", ""}));
  base::Result<ElfFile> elf = ElfFile::Parse(f.fd());
  ASSERT_TRUE(elf.ok()) << elf.error().Text();
  base::Result<std::vector<std::string>> names = elf->StaticSymbolNames();
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"main", "SSL_CTX_new@OPENSSL_3.0.0", ""}));
}

// A case says which step must fail: with want_parse_error set the loop stops after Parse,
// otherwise both symbol calls must give want_symbols_error.
TEST(ElfFileTest, Failures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_parse_error;    // "" when the headers are fine
    std::string want_symbols_error;  // checked when the headers are fine
  };
  std::string elf32 = elftest::BuildElf({"a"});
  // Byte 4 of the ELF identification is the class: 1 is 32-bit, 2 is 64-bit.
  elf32[4] = 1;
  std::string big_endian = elftest::BuildElf({"a"});
  // Byte 5 is the byte order: 1 is little-endian, 2 is big-endian.
  big_endian[5] = 2;
  std::string truncated = elftest::BuildElf({"a"});
  // With the one name "a" the file has 64 + 48 + 3 + 192 = 307 bytes and its section headers start
  // at 115, so a cut to 297 bytes leaves the last header incomplete.
  truncated.resize(truncated.size() - 10);  // the section headers are at the end
  std::string bad_name = elftest::BuildElf({"a"});
  // The string table here is only 3 bytes long. The headers stay valid, so Parse succeeds and the
  // symbol calls must notice the offset.
  elftest::SetFirstSymbolNameOffset(bad_name, 0xfffff);
  const Case kCases[] = {
      {"empty", "", "unexpected end of file", ""},
      {"text", "#!/bin/sh\necho hello world\n", "bad magic number", ""},
      {"elf32", elf32, "unsupported ELF class 1", ""},
      {"big endian", big_endian, "unsupported byte order 2", ""},
      {"truncated", truncated, "section header table: range ", ""},
      {"stripped", elftest::BuildElf({}, /*with_symtab=*/false), "", "no symbol section"},
      {"bad name", bad_name, "", "symbol 1: name offset 1048575 lies outside the string table"},
  };
  for (const Case& c : kCases) {
    elftest::TempElf f(c.bytes);
    base::Result<ElfFile> elf = ElfFile::Parse(f.fd());
    if (!c.want_parse_error.empty()) {
      ASSERT_FALSE(elf.ok()) << c.name;
      EXPECT_TRUE(elf.error().Text().starts_with(c.want_parse_error))
          << c.name << ": " << elf.error().Text();
      continue;
    }
    ASSERT_TRUE(elf.ok()) << c.name << ": " << elf.error().Text();
    base::Result<std::vector<std::string>> names = elf->StaticSymbolNames();
    EXPECT_EQ(names.ok() ? "" : names.error().Text(), c.want_symbols_error) << c.name;
    // Counting must fail with the same text as listing; a count of 0 would look like a readable
    // file without the marker.
    base::Result<size_t> count = elf->CountStaticSymbolsContaining("@OPENSSL_3");
    EXPECT_EQ(count.ok() ? "" : count.error().Text(), c.want_symbols_error) << c.name;
  }
}

TEST(ElfFileTest, CountsNamesContainingTheMarker) {
  elftest::TempElf f(
      elftest::BuildElf({"SSL_CTX_new@OPENSSL_3.0.0", "main", "@OPENSSL_3",
                         "EVP_sha256@OPENSSL_3.0.0", "memcpy@GLIBC_2.14", "x@OPENSSL_1_1_0", ""}));
  base::Result<ElfFile> elf = ElfFile::Parse(f.fd());
  ASSERT_TRUE(elf.ok()) << elf.error().Text();
  struct Case {
    std::string_view marker;
    size_t want;
  };
  // "@OPENSSL_" also matches the 1_1_0 name, hence 4 against 3 for "@OPENSSL_3". The empty marker
  // is found in all seven names, the empty one included, and "L" in all but "main" and "".
  const Case kCases[] = {
      {"@OPENSSL_3", 3}, {"@GLIBC_", 1}, {"@OPENSSL_", 4}, {"absent", 0}, {"", 7}, {"L", 5},
  };
  for (const Case& c : kCases) {
    base::Result<size_t> count = elf->CountStaticSymbolsContaining(c.marker);
    ASSERT_TRUE(count.ok()) << c.marker << ": " << count.error().Text();
    EXPECT_EQ(*count, c.want) << c.marker;
  }
}

TEST(ElfFileTest, CountsNamesThatStartInsideOtherNames) {
  // The string table is "\0x\0SSL_CTX_new@OPENSSL_3.0.0\0"; a linker may point a name
  // at the end of another one. The first symbol's name is moved to such places.
  struct Case {
    uint32_t offset;
    std::string_view name;  // for the message
    size_t want;            // the second symbol always counts
  };
  // The '@' sits at offset 14: a name starting there still holds the marker, one starting at 15
  // does not, though the marker's bytes lie just before it.
  const Case kCases[] = {
      {1, "x", 1},
      {7, "CTX_new@OPENSSL_3.0.0", 2},
      {14, "@OPENSSL_3.0.0", 2},
      {15, "OPENSSL_3.0.0", 1},
      {0, "", 1},
  };
  for (const Case& c : kCases) {
    std::string bytes = elftest::BuildElf({"x", "SSL_CTX_new@OPENSSL_3.0.0"});
    elftest::SetFirstSymbolNameOffset(bytes, c.offset);
    elftest::TempElf f(bytes);
    base::Result<ElfFile> elf = ElfFile::Parse(f.fd());
    ASSERT_TRUE(elf.ok()) << elf.error().Text();
    base::Result<std::vector<std::string>> names = elf->StaticSymbolNames();
    ASSERT_TRUE(names.ok()) << c.name;
    EXPECT_EQ((*names)[0], c.name);
    base::Result<size_t> count = elf->CountStaticSymbolsContaining("@OPENSSL_3");
    ASSERT_TRUE(count.ok()) << c.name << ": " << count.error().Text();
    EXPECT_EQ(*count, c.want) << c.name;
  }
}

// Needs a test binary that still has its .symtab and refers to SSL_CTX_new in a shared libssl; a
// stripped one has no symbol section to read.
TEST(ElfFileTest, ReadsTheRunningExecutable) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::Result<ElfFile> elf = ElfFile::Parse(fd);
  ASSERT_TRUE(elf.ok()) << elf.error().Text();
  base::Result<std::vector<std::string>> names = elf->StaticSymbolNames();
  ::close(fd);
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), "main"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "SSL_CTX_new@OPENSSL_3.0.0"), names->end());
}

}  // namespace
}  // namespace vezevodu::ensurefips
