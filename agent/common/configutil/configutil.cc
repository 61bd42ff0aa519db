/*
 * Turns YAML text into typed values in two stages. ReadFirstDocument reads a whole file and yields
 * the node of its first document; ForEachEntry then walks a mapping node and gives each scalar key
 * with its value to the caller's visitor, which picks a decoder. The decoders treat null as zero,
 * and both integer decoders share one check of tag, syntax and range done in 128 bits. Failures
 * travel back as error values carrying a line number and key, and an output is left untouched when
 * its decoder fails.
 */
#include "agent/common/configutil/configutil.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <sstream>

#include "core/base/fd.h"
#include "core/base/text.h"

namespace vezevodu::configutil {

namespace {

// yaml-cpp marks an unquoted scalar with the non-specific tag "?" and a quoted one with
// "!"; an explicit "!!int" resolves to the full tag below.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// Tells whether a stream holds at least one document, without building it.
class DocumentProbe : public YAML::EventHandler {
 public:
  // The callbacks discard their events, since the answer comes from the parser's return value
  // alone.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Parses the text a second time, from the start. HandleNextDocument returns false when the stream
// ends before a document begins, so a file of comments gives false while "---" gives true.
bool HasDocument(const std::string& content) {
  std::istringstream in(content);
  YAML::Parser parser(in);
  DocumentProbe probe;
  return parser.HandleNextDocument(probe);
}

// yaml-cpp counts lines from zero, so a mark on the first line, 0, is reported as 1. A block
// mapping is marked at its first key, which can be the line below the key that holds it.
int Line(const YAML::Node& node) { return node.Mark().line + 1; }

std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "a single value";
    default:
      return "nothing";
  }
}

base::Error WrongKind(const YAML::Node& value, std::string_view key, std::string_view want) {
  return base::Errorf("line {}: key \"{}\": expected {}, found {}", Line(value), key, want,
                      KindName(value));
}

// Reads a YAML 1.2 core-schema integer: [-+]?[0-9]+, 0x[0-9a-fA-F]+ or 0o[0-7]+.
bool ParseInteger(std::string_view text, __int128& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" has size 2 and stays in base 10, where parsing stops at the "x" and the text is
  // refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    if (negative) return false;
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  // Parsing into an unsigned type makes from_chars refuse a second sign, as in "--5", and report
  // overflow above 2^64-1. The end check then refuses trailing characters: "1.5" stops at the dot.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // Widening comes before negation: for -9223372036854775808 the magnitude 2^63 does not fit
  // int64_t, but its negative is exact in 128 bits and passes the later range check.
  out = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  return true;
}

// The integer of a value, or an error saying which kind of integer was expected.
base::Error DecodeInteger(const YAML::Node& value, std::string_view key, std::string_view what,
                          __int128 min, __int128 max, __int128& out) {
  if (!value.IsScalar()) return WrongKind(value, key, what);
  const std::string& tag = value.Tag();
  __int128 v = 0;
  // The order matters: v holds the parsed number only once ParseInteger has succeeded, so the
  // range tests come last.
  if ((tag != kPlainTag && tag != kIntTag) || !ParseInteger(value.Scalar(), v) || v < min ||
      v > max) {
    // A quoted "5" fails on its tag although its digits are fine, so the message calls it a text;
    // a bare abc fails on syntax and is shown without that word.
    const bool text = tag != kPlainTag && tag != kIntTag;
    return base::Errorf("line {}: key \"{}\": {}{} is not {}", Line(value), key,
                        text ? "the text " : "", base::Quote(value.Scalar()), what);
  }
  out = v;
  return {};
}

}  // namespace

base::Result<YAML::Node> ReadFirstDocument(const std::string& path) {
  base::Result<std::string> content = base::ReadFileToString(path);
  if (!content.ok()) return content.error();
  try {
    YAML::Node doc = YAML::Load(*content);
    // Load gives a null node both for "no document" and for an empty document; only the
    // first is a failure.
    if (doc.IsNull() && !HasDocument(*content)) {
      return base::Errorf("{}: the file holds no YAML document", path);
    }
    return doc;
  } catch (const YAML::Exception& e) {
    return base::Errorf("{}: {}", path, e.what());
  }
}

base::Error DecodeText(const YAML::Node& value, std::string_view key, std::string& out) {
  // Null is tested first because yaml-cpp does not count a null node as a scalar, and the next
  // check would refuse it.
  if (value.IsNull()) {
    out.clear();
    return {};
  }
  if (!value.IsScalar()) return WrongKind(value, key, "a single value");
  out = value.Scalar();
  return {};
}

base::Error DecodeInt64(const YAML::Node& value, std::string_view key, int64_t& out) {
  if (value.IsNull()) {
    out = 0;
    return {};
  }
  __int128 v = 0;
  if (base::Error err =
          DecodeInteger(value, key, "a signed 64-bit integer", std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max(), v)) {
    return err;
  }
  // DecodeInteger has already bounded v to this type's range, so the narrowing keeps the value.
  out = static_cast<int64_t>(v);
  return {};
}

base::Error DecodeUint32(const YAML::Node& value, std::string_view key, uint32_t& out) {
  if (value.IsNull()) {
    out = 0;
    return {};
  }
  __int128 v = 0;
  // The lower bound of 0 refuses -1 after it has parsed as a number, while "-0" parses to 0 and is
  // accepted.
  if (base::Error err = DecodeInteger(value, key, "an unsigned 32-bit integer", 0,
                                      std::numeric_limits<uint32_t>::max(), v)) {
    return err;
  }
  out = static_cast<uint32_t>(v);
  return {};
}

base::Error ForEachEntry(
    const YAML::Node& mapping, std::string_view key,
    const std::function<base::Error(const std::string& key, const YAML::Node& value)>& visit) {
  if (mapping.IsNull()) return {};
  if (!mapping.IsMap()) {
    if (key.empty()) {
      return base::Errorf("line {}: expected a mapping at the top of the document, found {}",
                          Line(mapping), KindName(mapping));
    }
    return WrongKind(mapping, key, "a mapping");
  }
  for (const auto& entry : mapping) {
    // A null key, as in "~: x", is not a scalar either, so it is skipped along with list and
    // mapping keys.
    if (!entry.first.IsScalar()) continue;
    // Whatever the visitor stored for earlier entries stays in place when a later one fails.
    if (base::Error err = visit(entry.first.Scalar(), entry.second)) return err;
  }
  return {};
}

}  // namespace vezevodu::configutil
