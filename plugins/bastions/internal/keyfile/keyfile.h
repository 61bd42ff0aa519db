// Reads a user's authorized keys file the way sshd reads it, to tell through which lines a
// public key would be let in. Only sshd's line rules are written here; the base64 text and
// the key's numbers and points are decoded with OpenSSL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vezevodu::keyfile {

// One line of a file as sshd's getline gives it: its bytes from `begin` up to `end` (its
// line feed included) and its text without the line feed. A file's last line counts even
// without a line feed; nothing after a final line feed is a line.
struct Line {
  size_t begin = 0;
  size_t end = 0;
  std::string_view text;
};
std::vector<Line> SplitLines(std::string_view content);

// A public key as read from a line: the type word and the base64 text as written (white
// space taken out of the base64 text), and, when they decode to a key of that type, its
// public material in one canonical form (the key's kind, then its numbers without leading
// zero bytes, its curve point uncompressed, its security key application), which is what
// sshd compares: two texts of one key give the same material. A certificate gives the
// material of the key it certifies, as sshd compares a certificate with a plain key.
struct PublicKey {
  std::string type_word;
  std::string base64;
  std::optional<std::string> material;

  bool operator==(const PublicKey&) const = default;
};

// What sshd reads from one line: the keys it tries, in order (the line as it stands; when
// that gives no key, the line after its options), and whether the options hold
// "cert-authority" (the key then signs certificates that log in). A reading that decodes
// ends the list, as in sshd. Empty for a line that sshd skips (blank or a comment) or that
// has no type word and base64 text at all.
struct LineReading {
  std::vector<PublicKey> keys;
  bool cert_authority = false;
};

// Reads one line (without its line feed) by sshd's rules: the text ends at its first NUL;
// leading spaces and tabs are skipped; a line that is then empty or starts with "#" is
// skipped; the type word runs up to the first space or tab and must be followed by one;
// the base64 text is the next field, with every white space character in it ignored;
// options are skipped up to the first space or tab outside double quotes (`\"` skipped;
// an unterminated quote ends the reading).
LineReading ReadLine(std::string_view line);

// The key of a key text as a service gives it ("ssh-ed25519 AAAA... comment", possibly
// behind options): the first reading of ReadLine that decodes; when none does, the
// reading whose type word is a key type that sshd knows (the one after the options, for
// "no-pty ssh-ed25519 K"), else the first. Nothing when the text holds no key fields.
std::optional<PublicKey> ParseKeyText(std::string_view text);

// Whether `line` would let `key` in: a reading of the line is `key` (same material when
// `key` decodes; when it does not, same type word and base64 text, so that a key the
// plugin cannot decode is still found by its text).
bool LineGrants(const LineReading& line, const PublicKey& key);

// The name that sshd's log of a login gives the key's kind ("ED25519", "RSA", "ECDSA",
// "DSA", "ED25519-SK", "ECDSA-SK"): for a certificate, the name of the key it certifies,
// which is the key that the line lets in and that sshd names when it logs that login.
// Nothing for a key that does not decode.
std::optional<std::string_view> LoggedTypeName(const PublicKey& key);

// The key's fingerprint as sshd logs it: "SHA256:" and the unpadded standard base64 of
// the SHA-256 of the key's blob, the blob as sshd writes the key again (numbers without
// surplus leading zero bytes; a certificate's, the blob of the key it certifies). Two texts
// of one key give one fingerprint. Nothing for a key that does not decode, or when OpenSSL
// cannot hash.
std::optional<std::string> Fingerprint(const PublicKey& key);

// One line through which a key is let in: its number, from 1 (its SplitLines index + 1).
struct GrantingLine {
  size_t number = 0;
  bool cert_authority = false;
};

// Every line of `content` that lets `key` in, in file order.
std::vector<GrantingLine> LinesGranting(std::string_view content, const PublicKey& key);

}  // namespace vezevodu::keyfile
