/*
 * Checks which lines let a key in, how key texts are parsed, and the type names and fingerprints
 * expected in sshd's log. Tables of cases send texts through ParseKeyText and lines through
 * ReadLine and LineGrants; the last test sends a whole file through LinesGranting and SplitLines.
 * Whether a key decoded shows in its material: with it, keys are compared by content and have a
 * type name and fingerprint; without it, only the type word and base64 text are left to compare.
 */
#include "plugins/bastions/internal/keyfile/keyfile.h"

#include <gtest/gtest.h>

#include "plugins/bastions/internal/keyfile/tests/test_keys.h"

namespace vezevodu::keyfile {
namespace {

using namespace std::string_literals;
using testkeys::TypeAndBase64;

// Makes NUL, vertical tab and carriage return visible in a failure message, where they would
// otherwise vanish or garble the output. Other characters pass unchanged, so the result is for
// reading only.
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
  // The base64 text alone, so that cases can put it behind another type word or break it up. An
  // ed25519 blob has 4 + 11 + 4 + 32 = 51 bytes, hence 68 characters without padding.
  const std::string blob = kb.substr(kb.find(' ') + 1);
  struct Case {
    std::string name;
    std::string line;
    bool grants;
    // These defaults let most rows stop after `grants`. A row for another key has to spell out
    // cert_authority too, since the initializers go by position.
    bool cert_authority = false;
    std::string_view key = testkeys::kEd25519;
  };
  // The two NUL rows differ in what is left before the NUL: the whole key in one, 64 of the 68
  // base64 characters in the other, which is 48 bytes and so 3 short of a key. Their literals need
  // the `s` suffix, as a plain literal would end at the NUL when made into a string. A vertical
  // tab is ignored inside the base64 text, but at the start of a line it is no blank and becomes
  // part of the first word.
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
    // Without material LineGrants would compare texts only, and the rows for the certificate and
    // the re-encoded RSA key would test something else.
    ASSERT_TRUE(key && key->material) << c.name;
    const LineReading r = ReadLine(c.line);
    EXPECT_EQ(LineGrants(r, *key), c.grants) << c.name << ": " << Printable(c.line);
    // The flag is compared only for lines that grant, so a refused line's row says nothing about
    // it.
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
  // No row decodes, so the choice falls to the type word. "no-pty ssh-ed25519 K1 one" reads first
  // as type "no-pty" with text "ssh-ed25519", then, past the option, as "ssh-ed25519" with "K1";
  // the second wins because sshd knows its type. In "unknown-type KEY comment" neither reading has
  // a known type, so the first stays.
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
  // A type word with nothing after it gives no reading at all, and neither does a comment line,
  // although "# comment only" has enough fields.
  EXPECT_FALSE(ParseKeyText("ssh-ed25519"));
  EXPECT_FALSE(ParseKeyText("# comment only"));
}

// Keys and their fingerprints as ssh-keygen -lf gives them (sshd logs the same text), and
// the name of the key's kind in sshd's log of a login.
TEST(KeyfileTest, FingerprintsAsSshdLogsThem) {
  // Skips the 12 characters of "ssh-ed25519 " (11 letters and the space), leaving the base64 text.
  const std::string ed25519_blob = TypeAndBase64(testkeys::kEd25519).substr(12);
  struct Case {
    std::string name;
    std::string text;
    std::string_view type;
    std::string_view fingerprint;
  };
  // Rows that share a fingerprint are one key in different texts: options, a short type name, a
  // certificate or a surplus zero byte must not change the result. Expected values have no "="
  // padding, so 43 characters follow "SHA256:" for the 32 bytes of the hash.
  const Case kCases[] = {
      {"ed25519", std::string(testkeys::kEd25519), "ED25519",
       "SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8"},
      {"ed25519 behind options, under its short type name",
       "restrict,no-pty ED25519 " + ed25519_blob + " another comment", "ED25519",
       "SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8"},
      // A certificate lets in the key it certifies, which sshd then logs.
      {"a certificate of that key", std::string(testkeys::kEd25519Cert), "ED25519",
       "SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8"},
      {"another ed25519", std::string(testkeys::kOtherEd25519), "ED25519",
       "SHA256:mbtldNqAKvRMU0gwPCekwUFAsgcEj3qk3Hfw22dxBsw"},
      {"rsa", std::string(testkeys::kRSA), "RSA",
       "SHA256:o6qRA6KcoifTTKVCafnoFtIUKA8RQBvfZFsbWf0IFEw"},
      // sshd hashes the key as it writes it, not the text as given.
      {"rsa with a leading zero byte in its exponent", testkeys::RSAWithLeadingZero(), "RSA",
       "SHA256:o6qRA6KcoifTTKVCafnoFtIUKA8RQBvfZFsbWf0IFEw"},
      {"ecdsa nistp256", std::string(testkeys::kECDSA), "ECDSA",
       "SHA256:tqWivdnosdvmzQfcGtwLuj7D/5d51eoRzhF/B/6qyWQ"},
      {"ecdsa nistp384",
       "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBPYKJ0fq96cV62"
       "KCufpGAyXd2F32y2a2rMA19TBGP5ftmlwbf7pUVbCK3RYj2z0V9hr/94mRYFZsbrBDy3NXth4UNKgNY9doJlaw"
       "Q8VBLk951afD1KdVm3paIG2/NEXWEw== ecdsab384@fixture",
       "ECDSA", "SHA256:fjIcj9o4h/TFHQHZYmTcDhYoC9HG2DKlIb3IZRdrJAE"},
      {"ecdsa nistp521",
       "ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBACRniN/puBHsW"
       "IBK0eoVqXj1liU2y0yT7hYK7DbsINW8J+prI+QWSQ/Cvy3gMbbegwd5zENXd5rOu+5lyifKYJ6cQDOi8ff3cAY"
       "xpZvnEGpwUJo/1YxQvoyvYNY6BwTYvxHHxmRgC02Sb2QMS+gcvMPkgU7S2OvP/RqN4lCggkobL7HIg== "
       "ecdsab521@fixture",
       "ECDSA", "SHA256:cJmwGjurJ70WeN7gwhhYTAPQB6UGv9oGSZ5n56GGg5w"},
      {"dsa",
       "ssh-dss AAAAB3NzaC1kc3MAAACBALO4OZCRa23AiK3frA2tB7QYKI0tpjIzPljQQl2kS4X4SutoswWwdZVNUD"
       "N6CqAb+JObEbukpdZqGDypB6XHISNT8EiLdHMu168jBNcNZDI1aMTDg0zTy+2LMHDmy9YmefMI2DgIVPv1X46p"
       "lXX1qf/Vn1oVeUocIAfq9Mqwk6pZAAAAFQD+4FETNmkAZYy+YyJoEzvGgMI4PwAAAIBWIu9S4Oy3VA/54SjEUr"
       "ph5O0ceZGyomSoK7oUYLmhWlxNvWyivTWrhmMjk0XGyu84haRbc/wNIZkD9TXrf2s+nE3qzmnI4FH1UBWzLKtn"
       "JXzypbJAsrsYVapNAcNVlM96BAjTPK7ew1EpkxpGbuHLS42i3GRajqCyG17Ob6b23QAAAIBPkBqAj+hWGlDXs3"
       "m75i3F9u3XenWYstvp2YIn2BoeloY1K5LBY9LI+U6GC7Rykjwp/7sWDZIjwggk2vAuZdxXWhjEuqgEa62Ie2xB"
       "jR4bo1z+bruXkcz4Z+qvuU3I2jtd1ljlszGoWeZWdo1g9+7zvp505Vi6DtpGVV1bXSbbug== dsa@fixture",
       "DSA", "SHA256:rx5odBarV6d9nNqbTEeiFPP8VIyK/qzZ83LMUdqkzmc"},
      {"ed25519 security key",
       "sk-ssh-ed25519@openssh.com "
       "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIK93NvQ9ZHYG3k4N5kWsrP/Orbm5L42OipS0EWeTBibd"
       "AAAABHNzaDo= sk@fixture",
       "ED25519-SK", "SHA256:RxupX6teYI9eRaEqCTMLXCPAhxl+ILCgF9EKG8JpgcI"},
  };
  for (const Case& c : kCases) {
    std::optional<PublicKey> key = ParseKeyText(c.text);
    ASSERT_TRUE(key && key->material) << c.name;
    // Both functions return optionals; an empty one compares unequal to the expected text and
    // fails here without being dereferenced.
    EXPECT_EQ(LoggedTypeName(*key), c.type) << c.name;
    EXPECT_EQ(Fingerprint(*key), c.fingerprint) << c.name;
  }
  // Nothing for key texts that do not decode to a key of their type.
  for (const std::string& text :
       {"ssh-ed25519 K1 one"s, "ssh-rsa " + ed25519_blob, "ssh-ed25519 " + ed25519_blob + "A"}) {
    // ParseKeyText still returns a key for these texts, only without material. The second puts an
    // ed25519 blob under "ssh-rsa", so the type inside contradicts the type word; the third has 69
    // base64 characters, which is no whole number of groups of four.
    std::optional<PublicKey> key = ParseKeyText(text);
    ASSERT_TRUE(key) << text;
    EXPECT_FALSE(LoggedTypeName(*key)) << text;
    EXPECT_FALSE(Fingerprint(*key)) << text;
  }
}

TEST(KeyfileTest, GrantingLinesAreNumberedFromOne) {
  const std::string k(testkeys::kEd25519);
  // Seven lines: "own" with a carriage return, a blank, a comment, the key, the key behind an
  // option, another key, and the key behind cert-authority without a final line feed. Blank and
  // commented lines still count, so the grants fall on 4, 5 and 7.
  const std::string content = "own\r\n\n#S1\n" + k + "\nrestrict " + k + "\n" +
                              std::string(testkeys::kOtherEd25519) + "\ncert-authority " + k;
  std::vector<GrantingLine> got = LinesGranting(content, *ParseKeyText(k));
  // An assertion that stops the test, because the checks below index the vector.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].number, 4u);
  EXPECT_EQ(got[1].number, 5u);
  EXPECT_EQ(got[2].number, 7u);
  EXPECT_TRUE(got[2].cert_authority);
  const std::vector<Line> lines = SplitLines(content);
  ASSERT_EQ(lines.size(), 7u);
  // Only the line feed is taken off; the carriage return stays in the text.
  EXPECT_EQ(lines[0].text, "own\r");
  // With no line feed to include, the last line's end is the end of the content.
  EXPECT_EQ(lines[6].end, content.size());
}

}  // namespace
}  // namespace vezevodu::keyfile
