#include "plugins/bastions/internal/keyfile/keyfile.h"

#include <gtest/gtest.h>

#include "plugins/bastions/internal/keyfile/tests/test_keys.h"

namespace vezevodu::keyfile {
namespace {

using namespace std::string_literals;
using testkeys::TypeAndBase64;

std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether each line lets the fixture's ed25519 key (or the key named) in, as sshd would.
TEST(KeyfileTest, LinesThatLetTheKeyIn) {
  const std::string k(testkeys::kEd25519);
  const std::string kb = TypeAndBase64(k);
  const std::string blob = kb.substr(kb.find(' ') + 1);
  struct Case {
    std::string name;
    std::string line;
    bool grants;
    bool cert_authority = false;
    std::string_view key = testkeys::kEd25519;
  };
  const Case kCases[] = {
      {"the key", k, true},
      {"without a comment", kb, true},
      {"another comment", kb + " mine@laptop", true},
      {"leading blanks", " \t " + k, true},
      {"behind options", "restrict " + k, true},
      {"behind options with quoted blanks", "command=\"echo a b\",no-pty " + k, true},
      {"behind options with an escaped quote", "command=\"echo \\\" b\" " + k, true},
      {"behind cert-authority", "cert-authority,principals=\"ann\" " + k, true, true},
      {"cert-authority in another letter case", "Cert-Authority " + k, true, true},
      {"a NUL after the key", kb + "\0junk"s, true},
      {"a NUL inside the base64", kb.substr(0, kb.size() - 4) + "\0"s + kb.substr(kb.size() - 4),
       false},
      {"a vertical tab inside the base64",
       "ssh-ed25519 " + blob.substr(0, 10) + "\v" + blob.substr(10), true},
      {"a carriage return at the end", kb + "\r", true},
      {"fields apart by blanks and a tab", "ssh-ed25519  \t" + blob, true},
      {"the type's short name, any case", "Ed25519 " + blob, true},
      {"a certificate of the key", std::string(testkeys::kEd25519Cert), true},
      {"commented out", "#" + k, false},
      {"commented out after blanks", "  # " + k, false},
      {"a vertical tab first", "\v" + k, false},
      {"another key", std::string(testkeys::kOtherEd25519), false},
      {"the blob under another type", "ssh-rsa " + blob, false},
      {"the type alone", "ssh-ed25519", false},
      {"a base64 text cut short", "ssh-ed25519 " + blob.substr(0, blob.size() - 1), false},
      {"an unterminated quote", "command=\"x " + k, false},
      {"the key as an option's value only", "command=\"" + kb + "\" ssh-ed25519 AAAA", false},
      {"a blank line", "", false},
      {"RSA re-encoded with a leading zero", testkeys::RSAWithLeadingZero(), true, false,
       testkeys::kRSA},
      {"RSA as written", std::string(testkeys::kRSA), true, false, testkeys::kRSA},
      {"ECDSA as written", std::string(testkeys::kECDSA), true, false, testkeys::kECDSA},
      {"ECDSA line, RSA key", std::string(testkeys::kECDSA), false, false, testkeys::kRSA},
  };
  for (const Case& c : kCases) {
    std::optional<PublicKey> key = ParseKeyText(c.key);
    ASSERT_TRUE(key && key->material) << c.name;
    const LineReading r = ReadLine(c.line);
    EXPECT_EQ(LineGrants(r, *key), c.grants) << c.name << ": " << Printable(c.line);
    if (c.grants) {
      EXPECT_EQ(r.cert_authority, c.cert_authority) << c.name;
    }
  }
}

TEST(KeyfileTest, KeyTexts) {
  const std::string kb = TypeAndBase64(testkeys::kEd25519);
  // A key behind options is the key after them.
  EXPECT_EQ(ParseKeyText("no-pty " + std::string(testkeys::kEd25519)),
            ParseKeyText(testkeys::kEd25519));
  // A key that does not decode is taken by its type word and base64 text, after options.
  struct Case {
    std::string text, type_word, base64;
  };
  const Case kCases[] = {
      {"ssh-ed25519 K1 one", "ssh-ed25519", "K1"},
      {"no-pty ssh-ed25519 K1 one", "ssh-ed25519", "K1"},
      {"command=\"a b\" ssh-rsa K2", "ssh-rsa", "K2"},
      {"unknown-type KEY comment", "unknown-type", "KEY"},
  };
  for (const Case& c : kCases) {
    std::optional<PublicKey> key = ParseKeyText(c.text);
    ASSERT_TRUE(key) << c.text;
    EXPECT_FALSE(key->material) << c.text;
    EXPECT_EQ(key->type_word, c.type_word) << c.text;
    EXPECT_EQ(key->base64, c.base64) << c.text;
  }
  EXPECT_FALSE(ParseKeyText("ssh-ed25519"));
  EXPECT_FALSE(ParseKeyText("# comment only"));
}

TEST(KeyfileTest, GrantingLinesAreNumberedFromOne) {
  const std::string k(testkeys::kEd25519);
  const std::string content = "own\r\n\n#S1\n" + k + "\nrestrict " + k + "\n" +
                              std::string(testkeys::kOtherEd25519) + "\ncert-authority " + k;
  std::vector<GrantingLine> got = LinesGranting(content, *ParseKeyText(k));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].number, 4u);
  EXPECT_EQ(got[1].number, 5u);
  EXPECT_EQ(got[2].number, 7u);
  EXPECT_TRUE(got[2].cert_authority);
  const std::vector<Line> lines = SplitLines(content);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].text, "own\r");
  EXPECT_EQ(lines[6].end, content.size());
}

}  // namespace
}  // namespace vezevodu::keyfile
