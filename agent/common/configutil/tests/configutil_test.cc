/*
 * Runs the YAML loader on small files written to a temporary directory and compares exact error
 * texts. One table covers the difference between no document, an empty document and malformed
 * YAML; the other drives loadConfig through the DecodeYAML defined here, which dispatches on the
 * key to one decoder per field. Each row of the second table also fixes the record's contents
 * after the call, whether or not it succeeded.
 */
#include "agent/common/configutil/configutil.h"

#include <gtest/gtest.h>

#include "tools/testutil/test_util.h"

namespace vezevodu::configutil {
namespace {

using testutil::TempDir;

// A small record to load: one of each kind of field.
struct Record {
  std::string text;
  int64_t count = 0;
  uint32_t small = 0;
};

// Found by loadConfig through argument-dependent lookup.
base::Error DecodeYAML(const YAML::Node& doc, Record& r) {
  // The empty key marks the document itself, which selects the "at the top of the document"
  // wording when the node is not a mapping.
  return ForEachEntry(doc, "", [&](const std::string& key, const YAML::Node& v) {
    if (key == "text") return DecodeText(v, key, r.text);
    if (key == "count") return DecodeInt64(v, key, r.count);
    if (key == "small") return DecodeUint32(v, key, r.small);
    // An empty error means success, so unknown keys are ignored and the walk goes on.
    return base::Error();
  });
}

TEST(ReadFirstDocumentTest, DocumentsAndFailures) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string want_error;  // "" when it loads; "{path}" stands for the file's path
  };
  const Case kCases[] = {
      {"", "{path}: the file holds no YAML document"},
      {"# only a comment\n\n   # another\n", "{path}: the file holds no YAML document"},
      {"---\n", ""},
      {"~\n", ""},
      {"text: a\n", ""},
      {"text: a\n---\ntext: [unclosed\n", ""},  // only the first document is read
      {"text: [a\n", "{path}: yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
  };
  for (const Case& c : kCases) {
    const std::string path = dir.Write("c.yml", c.content);
    base::Result<YAML::Node> doc = ReadFirstDocument(path);
    std::string want = c.want_error;
    // The path is known only at run time, so it is put in here; 6 is the length of "{path}". A row
    // without the placeholder is left as it is.
    if (auto pos = want.find("{path}"); pos != std::string::npos) want.replace(pos, 6, path);
    // Success is mapped to an empty text, so one comparison covers rows that load and rows that
    // fail. The file's content is printed on a mismatch to identify the row.
    EXPECT_EQ(doc.ok() ? "" : doc.error().Text(), want) << c.content;
  }
  // A file that cannot be opened fails before any YAML is parsed, and the read error comes back
  // without a further prefix.
  base::Result<YAML::Node> missing = ReadFirstDocument(dir.path() + "/absent.yml");
  EXPECT_EQ(missing.error().Text(),
            "open " + dir.path() + "/absent.yml: No such file or directory");
}

TEST(LoadConfigTest, DecodesValuesStrictly) {
  TempDir dir;
  struct Case {
    std::string content;
    // The expected values hold for failing rows too. For "text: ok" followed by "small: -1", text
    // was set before the error, so "ok" is expected while small keeps its initial 0.
    std::string want_text;
    int64_t want_count;
    uint32_t want_small;
    std::string want_error;  // without the "decoding <path>: " prefix
  };
  // The numeric rows sit on both sides of a limit: 4294967295 fits the unsigned field and
  // 4294967296 does not, and 9223372036854775807 fits the signed one while the next number does
  // not.
  const Case kCases[] = {
      {"text: hello\ncount: -42\nsmall: 4294967295\n", "hello", -42, 4294967295u, ""},
      {"text: 90\n", "90", 0, 0, ""},  // a bare number in a text field is its text
      {"text: true\n", "true", 0, 0, ""},
      {"text: '5'\ncount: 0x10\nsmall: 0o17\n", "5", 16, 15, ""},
      {"count: !!int \"7\"\n", "", 7, 0, ""},  // an explicit integer tag is an integer
      {"text:\ncount: ~\nsmall: null\n", "", 0, 0, ""},
      {"unknown: {a: 1}\ntext: x\n", "x", 0, 0, ""},
      {"text: a\ntext: b\n", "b", 0, 0, ""},  // the later value wins
      {"count: 9223372036854775807\n", "", INT64_MAX, 0, ""},
      {"count: -9223372036854775808\n", "", INT64_MIN, 0, ""},
      {"count: \"5\"\n", "", 0, 0,
       "line 1: key \"count\": the text \"5\" is not a signed 64-bit integer"},
      {"count: abc\n", "", 0, 0, "line 1: key \"count\": \"abc\" is not a signed 64-bit integer"},
      {"count: 1.5\n", "", 0, 0, "line 1: key \"count\": \"1.5\" is not a signed 64-bit integer"},
      {"count: 9223372036854775808\n", "", 0, 0,
       "line 1: key \"count\": \"9223372036854775808\" is not a signed 64-bit integer"},
      {"text: ok\nsmall: -1\n", "ok", 0, 0,
       "line 2: key \"small\": \"-1\" is not an unsigned 32-bit integer"},
      {"small: 4294967296\n", "", 0, 0,
       "line 1: key \"small\": \"4294967296\" is not an unsigned 32-bit integer"},
      {"text:\n  nested: 1\n", "", 0, 0,
       "line 2: key \"text\": expected a single value, found a mapping"},
      {"text: [a, b]\n", "", 0, 0, "line 1: key \"text\": expected a single value, found a list"},
      {"count: {a: 1}\n", "", 0, 0,
       "line 1: key \"count\": expected a signed 64-bit integer, found a mapping"},
      {"- a\n- b\n", "", 0, 0,
       "line 1: expected a mapping at the top of the document, found a list"},
      {"just text\n", "", 0, 0,
       "line 1: expected a mapping at the top of the document, found a single value"},
  };
  for (const Case& c : kCases) {
    const std::string path = dir.Write("c.yml", c.content);
    // The record must be new for each row, because a key absent from the file leaves its field as
    // it was, and a value from the row before would show through.
    Record r;
    base::Error err = loadConfig(path, r);
    const std::string want = c.want_error.empty() ? "" : "decoding " + path + ": " + c.want_error;
    EXPECT_EQ(err ? err.Text() : "", want) << c.content;
    EXPECT_EQ(r.text, c.want_text) << c.content;
    EXPECT_EQ(r.count, c.want_count) << c.content;
    EXPECT_EQ(r.small, c.want_small) << c.content;
  }
}

}  // namespace
}  // namespace vezevodu::configutil
