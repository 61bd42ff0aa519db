#include "plugins/bastions/internal/keyfile/keyfile.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "core/base/base64.h"
#include "core/opensslutil/opensslutil.h"

namespace vezevodu::keyfile {

namespace {

// The kinds of key that sshd compares; a certificate is compared as the key it certifies.
enum class Kind { kRSA, kDSA, kEd25519, kECDSA, kECDSASK, kEd25519SK };

// What sshd calls a plain key of each kind: the type name it writes into the key's blob
// (an ECDSA key's name ends in its curve), and the short name its log of a login gives.
struct KindNames {
  Kind kind;
  std::string_view blob_name;
  std::string_view log_name;
};
constexpr std::array<KindNames, 6> kKindNames = {{
    {Kind::kRSA, "ssh-rsa", "RSA"},
    {Kind::kDSA, "ssh-dss", "DSA"},
    {Kind::kEd25519, "ssh-ed25519", "ED25519"},
    {Kind::kECDSA, "ecdsa-sha2-", "ECDSA"},
    {Kind::kECDSASK, "sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK"},
    {Kind::kEd25519SK, "sk-ssh-ed25519@openssh.com", "ED25519-SK"},
}};

const KindNames& NamesOf(Kind kind) {
  for (const KindNames& n : kKindNames) {
    if (n.kind == kind) return n;
  }
  return kKindNames.front();  // every kind is in the table
}

// The prefix of sshd's fingerprint texts that name the hash.
constexpr std::string_view kSHA256Prefix = "SHA256:";

struct KeyType {
  std::string_view name;
  Kind kind;
  bool cert;
  std::string_view curve;  // ECDSA: the curve's name in the key ("nistp256")
};

// The type names sshd knows (sshkey.c), the signature-only RSA names included: sshd maps
// each to its key type.
constexpr std::array<KeyType, 20> kTypes = {{
    {"ssh-rsa", Kind::kRSA, false, ""},
    {"rsa-sha2-256", Kind::kRSA, false, ""},
    {"rsa-sha2-512", Kind::kRSA, false, ""},
    {"ssh-dss", Kind::kDSA, false, ""},
    {"ssh-ed25519", Kind::kEd25519, false, ""},
    {"ecdsa-sha2-nistp256", Kind::kECDSA, false, "nistp256"},
    {"ecdsa-sha2-nistp384", Kind::kECDSA, false, "nistp384"},
    {"ecdsa-sha2-nistp521", Kind::kECDSA, false, "nistp521"},
    {"sk-ecdsa-sha2-nistp256@openssh.com", Kind::kECDSASK, false, "nistp256"},
    {"sk-ssh-ed25519@openssh.com", Kind::kEd25519SK, false, ""},
    {"ssh-rsa-cert-v01@openssh.com", Kind::kRSA, true, ""},
    {"rsa-sha2-256-cert-v01@openssh.com", Kind::kRSA, true, ""},
    {"rsa-sha2-512-cert-v01@openssh.com", Kind::kRSA, true, ""},
    {"ssh-dss-cert-v01@openssh.com", Kind::kDSA, true, ""},
    {"ssh-ed25519-cert-v01@openssh.com", Kind::kEd25519, true, ""},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", Kind::kECDSA, true, "nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", Kind::kECDSA, true, "nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", Kind::kECDSA, true, "nistp521"},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", Kind::kECDSASK, true, "nistp256"},
    {"sk-ssh-ed25519-cert-v01@openssh.com", Kind::kEd25519SK, true, ""},
}};

// sshd also takes the short names of plain key types, in any letter case, as a type word
// ("ed25519 AAAA..."). "ECDSA" has no curve, so sshd's curve check refuses it.
struct ShortName {
  std::string_view name;
  Kind kind;
};
constexpr std::array<ShortName, 5> kShortNames = {{
    {"RSA", Kind::kRSA},
    {"DSA", Kind::kDSA},
    {"ED25519", Kind::kEd25519},
    {"ECDSA-SK", Kind::kECDSASK},
    {"ED25519-SK", Kind::kEd25519SK},
}};

std::optional<KeyType> TypeByName(std::string_view word) {
  if (word.empty()) return std::nullopt;
  for (const KeyType& t : kTypes) {
    if (t.name == word) return t;
  }
  for (const ShortName& s : kShortNames) {
    if (s.name.size() == word.size() && strncasecmp(s.name.data(), word.data(), word.size()) == 0) {
      return KeyType{s.name, s.kind, false, s.kind == Kind::kECDSASK ? "nistp256" : ""};
    }
  }
  return std::nullopt;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// isspace in the C locale: what b64_pton skips anywhere in the base64 text.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The base64 text without its white space.
std::string StripSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) out.push_back(c);
  }
  return out;
}

// Decodes base64 as sshd's b64_pton accepts it (white space already taken out): whole
// groups of four, "=" only as the padding of the last one.
std::optional<std::string> DecodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!IsBase64Char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Reads the fields of an SSH wire blob: 32-bit big-endian lengths and their bytes.
class Wire {
 public:
  explicit Wire(std::string_view data) : data_(data) {}

  std::optional<std::string_view> String() {
    if (data_.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data());
    const uint32_t n =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (n > data_.size() - 4) return std::nullopt;
    std::string_view out = data_.substr(4, n);
    data_.remove_prefix(4 + size_t{n});
    return out;
  }

 private:
  std::string_view data_;
};

// Appends a field in the wire's form: its length, then its bytes.
void Put(std::string* out, std::string_view field) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((n >> shift) & 0xff));
  out->append(field);
}

// Where the fields of a decoded key go: its canonical material and, when asked for, the
// blob of the plain key as sshd writes it again (sshkey_putb of the key that a certificate
// certifies), which is what sshd's fingerprints hash.
struct KeyOut {
  std::string material;
  std::string* blob = nullptr;

  void Field(std::string_view field) {
    Put(&material, field);
    if (blob != nullptr) Put(blob, field);
  }
};

// An unsigned number of the wire (an mpint) without its leading zero bytes, through
// OpenSSL's big numbers; sshd refuses a negative one. The blob receives it as sshd writes
// an mpint: no leading zero byte but the one that keeps its top bit clear.
bool PutNumber(Wire* w, KeyOut* out) {
  std::optional<std::string_view> m = w->String();
  if (!m) return false;
  if (!m->empty() && (static_cast<unsigned char>(m->front()) & 0x80) != 0) return false;
  opensslutil::BignumPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(m->data()),
                                      static_cast<int>(m->size()), nullptr));
  if (!bn) return false;
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  Put(&out->material, bytes);
  if (out->blob != nullptr) {
    const bool top_bit = !bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x80);
    Put(out->blob, top_bit ? std::string(1, '\0') + bytes : bytes);
  }
  return true;
}

int CurveNid(std::string_view curve) {
  if (curve == "nistp256") return NID_X9_62_prime256v1;
  if (curve == "nistp384") return NID_secp384r1;
  if (curve == "nistp521") return NID_secp521r1;
  return NID_undef;
}

// The curve name and point of an ECDSA key: the name must be the type's curve, and the
// point one of that curve, taken in its uncompressed form.
bool PutPoint(Wire* w, std::string_view want_curve, KeyOut* out) {
  std::optional<std::string_view> curve = w->String();
  std::optional<std::string_view> point = w->String();
  if (!curve || !point || *curve != want_curve) return false;
  std::unique_ptr<EC_GROUP, opensslutil::Deleter<EC_GROUP, EC_GROUP_free>> group(
      EC_GROUP_new_by_curve_name(CurveNid(*curve)));
  if (!group) return false;
  std::unique_ptr<EC_POINT, opensslutil::Deleter<EC_POINT, EC_POINT_free>> p(
      EC_POINT_new(group.get()));
  if (!p || EC_POINT_oct2point(group.get(), p.get(),
                               reinterpret_cast<const unsigned char*>(point->data()), point->size(),
                               nullptr) != 1) {
    return false;
  }
  const size_t n =
      EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  if (n == 0) return false;
  std::string bytes(n, '\0');
  EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED,
                     reinterpret_cast<unsigned char*>(bytes.data()), n, nullptr);
  out->Field(*curve);
  out->Field(bytes);
  return true;
}

bool PutEd25519(Wire* w, KeyOut* out) {
  constexpr size_t kEd25519KeyBytes = 32;
  std::optional<std::string_view> pk = w->String();
  if (!pk || pk->size() != kEd25519KeyBytes) return false;
  out->Field(*pk);
  return true;
}

bool PutApplication(Wire* w, KeyOut* out) {
  std::optional<std::string_view> app = w->String();
  if (!app) return false;
  out->Field(*app);
  return true;
}

// The canonical material of a decoded blob whose type word is `want`, or nothing when it
// is not a key of that type (sshd's sshkey_read: the blob's own type must be the word's).
// With `plain_blob`, that receives the blob of the plain key as sshd writes it.
std::optional<std::string> Material(std::string_view blob, const KeyType& want,
                                    std::string* plain_blob = nullptr) {
  Wire w(blob);
  std::optional<std::string_view> name = w.String();
  if (!name) return std::nullopt;
  std::optional<KeyType> type = TypeByName(*name);
  if (!type || type->kind != want.kind || type->cert != want.cert || type->curve != want.curve) {
    return std::nullopt;
  }
  if (type->cert && !w.String()) return std::nullopt;  // the certificate's nonce
  KeyOut out;
  out.material.push_back(static_cast<char>(type->kind));
  if (plain_blob != nullptr) {
    plain_blob->clear();
    const std::string_view name = NamesOf(type->kind).blob_name;
    Put(plain_blob,
        type->kind == Kind::kECDSA ? std::string(name) + std::string(want.curve) : name);
    out.blob = plain_blob;
  }
  bool ok = false;
  switch (type->kind) {
    case Kind::kRSA:
      ok = PutNumber(&w, &out) && PutNumber(&w, &out);  // e, n
      break;
    case Kind::kDSA:
      ok = PutNumber(&w, &out) && PutNumber(&w, &out) && PutNumber(&w, &out) &&
           PutNumber(&w, &out);  // p, q, g, y
      break;
    case Kind::kEd25519:
      ok = PutEd25519(&w, &out);
      break;
    case Kind::kEd25519SK:
      ok = PutEd25519(&w, &out) && PutApplication(&w, &out);
      break;
    case Kind::kECDSA:
      // The curve comes from the type word: "ECDSA" alone names none and fits no key.
      ok = !want.curve.empty() && PutPoint(&w, want.curve, &out);
      break;
    case Kind::kECDSASK:
      ok = PutPoint(&w, want.curve, &out) && PutApplication(&w, &out);
      break;
  }
  if (!ok) return std::nullopt;
  return std::move(out.material);
}

// sshd's sshkey_read on `text`: the type word up to the first space or tab (there must
// be one), blanks, the base64 text up to the next space or tab. Nothing when there are
// no such fields; the key's material when they decode to a key of the word's type.
std::optional<PublicKey> ReadKey(std::string_view text) {
  const size_t space = text.find_first_of(" \t");
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  size_t at = space;
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (at == text.size()) return std::nullopt;
  const size_t end = std::min(text.find_first_of(" \t", at), text.size());
  PublicKey key;
  key.type_word = std::string(text.substr(0, space));
  key.base64 = StripSpace(text.substr(at, end - at));
  if (std::optional<KeyType> type = TypeByName(key.type_word)) {
    if (std::optional<std::string> blob = DecodeBase64(key.base64)) {
      key.material = Material(*blob, *type);
    }
  }
  return key;
}

// sshd's sshkey_advance_past_options: the length of the options at the start of `text`
// (up to the first space or tab outside double quotes), or nothing for an unterminated
// quote.
std::optional<size_t> OptionsLength(std::string_view text) {
  bool quoted = false;
  size_t i = 0;
  for (; i < text.size() && (quoted || !IsBlank(text[i])); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    }
  }
  if (i == text.size() && quoted) return std::nullopt;
  return i;
}

// Whether the options hold "cert-authority" (names compared ignoring letter case, as sshd
// does), options being separated by commas outside double quotes.
bool HasCertAuthority(std::string_view options) {
  constexpr std::string_view kCertAuthority = "cert-authority";
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= options.size(); ++i) {
    if (i < options.size() && options[i] == '\\' && i + 1 < options.size() &&
        options[i + 1] == '"') {
      ++i;
      continue;
    }
    if (i < options.size() && options[i] == '"') quoted = !quoted;
    if (i == options.size() || (!quoted && options[i] == ',')) {
      const std::string_view opt = options.substr(start, i - start);
      if (opt.size() == kCertAuthority.size() &&
          strncasecmp(opt.data(), kCertAuthority.data(), opt.size()) == 0) {
        return true;
      }
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> out;
  for (size_t pos = 0; pos < content.size();) {
    const size_t nl = content.find('\n', pos);
    const size_t stop = nl == std::string_view::npos ? content.size() : nl;
    const size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    out.push_back(Line{pos, end, content.substr(pos, stop - pos)});
    pos = end;
  }
  return out;
}

LineReading ReadLine(std::string_view line) {
  LineReading out;
  line = line.substr(0, line.find('\0'));
  size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  line.remove_prefix(at);
  if (line.empty() || line.front() == '#') return out;
  std::optional<PublicKey> plain = ReadKey(line);
  if (plain) {
    const bool decoded = plain->material.has_value();
    out.keys.push_back(std::move(*plain));
    if (decoded) return out;
  }
  std::optional<size_t> options = OptionsLength(line);
  if (!options) return out;
  std::string_view rest = line.substr(*options);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (std::optional<PublicKey> key = ReadKey(rest)) {
    out.cert_authority = HasCertAuthority(line.substr(0, *options));
    out.keys.push_back(std::move(*key));
  }
  return out;
}

std::optional<PublicKey> ParseKeyText(std::string_view text) {
  LineReading r = ReadLine(text);
  if (r.keys.empty()) return std::nullopt;
  for (PublicKey& k : r.keys) {
    if (k.material) return std::move(k);
  }
  for (PublicKey& k : r.keys) {
    if (TypeByName(k.type_word)) return std::move(k);
  }
  return std::move(r.keys.front());
}

bool LineGrants(const LineReading& line, const PublicKey& key) {
  for (const PublicKey& k : line.keys) {
    if (key.material ? k.material == key.material
                     : (k.type_word == key.type_word && k.base64 == key.base64)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> LoggedTypeName(const PublicKey& key) {
  if (!key.material) return std::nullopt;
  std::optional<KeyType> type = TypeByName(key.type_word);
  if (!type) return std::nullopt;
  return NamesOf(type->kind).log_name;
}

std::optional<std::string> Fingerprint(const PublicKey& key) {
  if (!key.material) return std::nullopt;
  std::optional<KeyType> type = TypeByName(key.type_word);
  std::optional<std::string> blob = DecodeBase64(key.base64);
  if (!type || !blob) return std::nullopt;
  std::string plain;
  if (!Material(*blob, *type, &plain)) return std::nullopt;
  std::optional<std::string> digest = opensslutil::SHA256Digest(plain);
  if (!digest) return std::nullopt;
  return std::string(kSHA256Prefix) + base::EncodeBase64(*digest, base::kRawStdBase64);
}

std::vector<GrantingLine> LinesGranting(std::string_view content, const PublicKey& key) {
  std::vector<GrantingLine> out;
  const std::vector<Line> lines = SplitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    const LineReading r = ReadLine(lines[i].text);
    if (LineGrants(r, key)) out.push_back(GrantingLine{i + 1, r.cert_authority});
  }
  return out;
}

}  // namespace vezevodu::keyfile
