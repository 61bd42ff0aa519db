// Fuzzes the reader of authorized keys files, which reads a user's file as root: every
// line of the input read as sshd reads it, and the lines that let a fixed key (and a key
// read from the input's first line) in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "plugins/bastions/internal/keyfile/keyfile.h"

using namespace vezevodu;

namespace {

constexpr std::string_view kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK93NvQ9ZHYG3k4N5kWsrP/Orbm5L42OipS0EWeTBibd fuzz";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::AsText(data, size);
  const std::vector<keyfile::Line> lines = keyfile::SplitLines(text);
  size_t at = 0;
  for (const keyfile::Line& l : lines) {
    if (l.begin != at || l.end <= l.begin || l.end > text.size()) fuzz::Fail("lines do not tile");
    at = l.end;
    const keyfile::LineReading r = keyfile::ReadLine(l.text);
    if (r.keys.size() > 2) fuzz::Fail("more than two readings of a line");
    for (const keyfile::PublicKey& k : r.keys) {
      if (!k.material) continue;
      // A key that decodes reads back as the same key from its own fields.
      std::optional<keyfile::PublicKey> again = keyfile::ParseKeyText(k.type_word + " " + k.base64);
      if (!again || again->material != k.material) fuzz::Fail("a decoded key does not read back");
    }
  }
  if (at != text.size()) fuzz::Fail("lines do not cover the input");

  static const keyfile::PublicKey fixed = *keyfile::ParseKeyText(kKey);
  for (const keyfile::GrantingLine& g : keyfile::LinesGranting(text, fixed)) {
    if (g.number == 0 || g.number > lines.size()) fuzz::Fail("granting line out of range");
  }
  if (!lines.empty()) {
    if (std::optional<keyfile::PublicKey> own = keyfile::ParseKeyText(lines[0].text)) {
      (void)keyfile::LinesGranting(text, *own);
    }
  }
  return 0;
}
