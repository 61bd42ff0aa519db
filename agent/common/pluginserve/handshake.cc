#include "agent/common/pluginserve/handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/base/base64.h"
#include "core/base/text.h"

namespace vezevodu::pluginserve {

namespace {

// A decimal integer: one optional sign ("+" or "-") and one or more digits, nothing else,
// of any size.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer within the range of an int.
bool ParseDecimal(std::string_view s, int* out) {
  if (!IsDecimalInteger(s)) return false;
  if (s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

Negotiation NegotiateVersion(int offered, std::optional<std::string_view> host_versions) {
  Negotiation out{offered, ""};
  if (!host_versions || host_versions->empty()) return out;
  for (std::string_view item : Split(*host_versions, ',')) {
    // Only reported, never used: the version needs no range of its own.
    if (!IsDecimalInteger(item)) {
      out.notices += "server sent invalid plugin version " + base::Quote(item);
    }
  }
  // Only one version is offered, so the host's list cannot change the answer.
  return out;
}

std::string FormatHandshakeLine(int core_version, int app_version, std::string_view network,
                                std::string_view address, std::string_view protocol,
                                std::string_view cert_der) {
  return fmt::format("{}|{}|{}|{}|{}|{}\n", core_version, app_version, network, address, protocol,
                     base::EncodeBase64(cert_der, base::kRawStdBase64));
}

base::Result<HandshakeLine> ParseHandshakeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> f = Split(line, '|');
  if (f.size() != 6) {
    return base::Errorf("handshake line has {} fields, want 6", f.size());
  }
  HandshakeLine out;
  if (!ParseDecimal(f[0], &out.core_version)) {
    return base::Errorf("invalid core protocol version {}", base::Quote(f[0]));
  }
  if (!ParseDecimal(f[1], &out.app_version)) {
    return base::Errorf("invalid application protocol version {}", base::Quote(f[1]));
  }
  out.network = f[2];
  out.address = f[3];
  out.protocol = f[4];
  if (!f[5].empty()) {
    // The certificate is written without padding; a padded one is read too.
    auto der =
        base::DecodeBase64(f[5], f[5].ends_with('=') ? base::kStdBase64 : base::kRawStdBase64);
    if (!der.ok()) return base::Wrapf(der.error(), "server certificate: {}", der.error().Text());
    out.cert_der = std::move(der).value();
  }
  return out;
}

}  // namespace vezevodu::pluginserve
