/*
 * Encodes, decodes and hashes through OpenSSL's one-shot EVP calls, keeping no state between them.
 * RawURLBase64 and Sha256Base64 both build on StdBase64. Text that OpenSSL rejects gives nullopt,
 * whereas a failed digest aborts the process.
 */
#include "tools/testutil/oracles.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace vezevodu::testutil {

std::string StdBase64(std::string_view bytes) {
  // Each started group of three bytes takes four characters, and EVP_EncodeBlock adds a NUL: 4
  // bytes need 4 * 2 + 1 = 9, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RawURLBase64(std::string_view bytes) {
  std::string out = StdBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> FromStdBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size(), '\0');
  // The count returned is three per group, padding included: "Zg==" gives 3, and its two "=" bring
  // that down to 1.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the bytes that padding stands for.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A digest that cannot be computed leaves the test without its reference: stop there.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Encodes the 32 raw bytes, not their hex text, so the result has 44 characters.
std::string Sha256Base64(std::string_view bytes) { return StdBase64(Sha256(bytes)); }

}  // namespace vezevodu::testutil
