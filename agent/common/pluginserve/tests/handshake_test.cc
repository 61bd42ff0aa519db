/*
 * Pins down the exact text that the plugin and its host exchange at start-up: the answer to the
 * offered versions, the handshake line and the JSON log lines. Most tests are tables of an input
 * and its expected output, compared in full, since the other side parses these bytes. Handshake
 * lines are checked in both directions, by formatting them and by parsing them back.
 */
#include "agent/common/pluginserve/handshake.h"

#include <gtest/gtest.h>

#include "agent/common/pluginserve/json_log.h"
#include "core/base/text.h"

namespace vezevodu::pluginserve {
namespace {

// The answer is 1 whatever the host offers; the list affects the notices alone. Items are split at
// commas, so "1,,x y" has an empty item and "x y", each with its own notice. Notices follow one
// another without a separator or newline.
TEST(NegotiateVersionTest, AnswersTheOfferedVersionAndReportsUnreadableItems) {
  struct Case {
    std::optional<std::string_view> host;
    std::string want_notices;
  };
  const Case kCases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"1", ""},
      {"2", ""},  // the host's list does not contain 1: still answered with 1
      {"2,abc", "server sent invalid plugin version \"abc\""},
      {"1,,x y",
       "server sent invalid plugin version \"\"server sent invalid plugin version \"x y\""},
      {"+3,-1,007", ""},
      {"1 ", "server sent invalid plugin version \"1 \""},
      // A decimal integer of any size is one; a second sign or a lone sign is not.
      {"9999999999,99999999999999999999999", ""},
      {"+-5", "server sent invalid plugin version \"+-5\""},
      {"-+5,--5",
       "server sent invalid plugin version \"-+5\"server sent invalid plugin version "
       "\"--5\""},
      {"+,-", "server sent invalid plugin version \"+\"server sent invalid plugin version \"-\""},
      {"0x1f,1e3",
       "server sent invalid plugin version \"0x1f\"server sent invalid plugin "
       "version \"1e3\""},
      {"\"q\"", "server sent invalid plugin version \"\\\"q\\\"\""},
  };
  for (const Case& c : kCases) {
    Negotiation n = NegotiateVersion(1, c.host);
    EXPECT_EQ(n.version, 1) << c.host.value_or("(unset)");
    EXPECT_EQ(n.notices, c.want_notices) << c.host.value_or("(unset)");
  }
}

TEST(HandshakeLineTest, FormatsSixFieldsWithUnpaddedBase64Certificate) {
  EXPECT_EQ(FormatHandshakeLine(1, 1, "unix", "/var/lib/x/tmp/plugin42", "grpc", ""),
            "1|1|unix|/var/lib/x/tmp/plugin42|grpc|\n");
  // Two DER bytes would need one "=" of padding in padded base64.
  EXPECT_EQ(FormatHandshakeLine(1, 1, "unix", "/s", "grpc", std::string("\x30\x82", 2)),
            "1|1|unix|/s|grpc|MII\n");
}

// The certificate field "MII" stands for the six-bit values 12, 8 and 8. That makes 18 bits, of
// which the first 16 are the bytes 0x30 0x82 and the last two are zero filler.
TEST(HandshakeLineTest, ParsesWhatItFormatsAndNamesWhatIsWrong) {
  auto ok = ParseHandshakeLine("1|1|unix|/tmp/plugin7|grpc|MII\n");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->address, "/tmp/plugin7");
  EXPECT_EQ(ok->cert_der, std::string("\x30\x82", 2));

  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // A line without its last bar has 5 fields, and an empty line still counts as one. An empty
  // certificate field is allowed, an empty version is not. Base64 errors give the zero-based
  // offset within the field, so the "*" in "M*I" is at byte 1.
  const Case kCases[] = {
      {"1|1|unix|/tmp/p|grpc", "handshake line has 5 fields, want 6"},
      {"", "handshake line has 1 fields, want 6"},
      {"x|1|unix|/tmp/p|grpc|", "invalid core protocol version \"x\""},
      {"+-1|1|unix|/tmp/p|grpc|", "invalid core protocol version \"+-1\""},
      {"1||unix|/tmp/p|grpc|", "invalid application protocol version \"\""},
      {"1|1|unix|/tmp/p|grpc|M*I", "server certificate: illegal base64 data at input byte 1"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseHandshakeLine(c.line).error().Text(), c.want) << c.line;
  }
}

TEST(HandshakeLineTest, CertificateRoundTripsInUnpaddedStandardBase64) {
  struct Case {
    std::string_view raw;
    std::string_view encoded;
  };
  // Lengths 1 to 4 cover each possible remainder modulo 3. The bytes fb ff fe split into the
  // six-bit values 62, 63, 63 and 62, giving "+//+", which tells the standard alphabet from the
  // URL-safe one with "-" and "_".
  const Case kCases[] = {
      {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const Case& c : kCases) {
    const std::string line = FormatHandshakeLine(1, 1, "unix", "/s", "grpc", c.raw);
    EXPECT_EQ(line, "1|1|unix|/s|grpc|" + std::string(c.encoded) + "\n");
    auto back = ParseHandshakeLine(line);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(back->cert_der, c.raw);
  }
  EXPECT_EQ(ParseHandshakeLine("1|1|unix|/s|grpc|Zm8=")->cert_der, "fo");  // padded is read too
  // A lone character carries 6 bits, too few for a byte, so it is an error and not an empty
  // certificate.
  EXPECT_EQ(ParseHandshakeLine("1|1|unix|/s|grpc|Z").error().Text(),
            "server certificate: illegal base64 data at input byte 0");
}

TEST(FrameworkLineTest, EscapesTextsLikeTheHostExpects) {
  const base::TimePoint t{std::chrono::seconds(1714558830)};
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The characters <, > and & are escaped, as is U+2028, while other valid UTF-8 passes through
  // unchanged. Each undecodable byte gets its own replacement character, hence three for the
  // encoded surrogate. The control character case passes its length explicitly because it contains
  // a NUL.
  const Case kCases[] = {
      {"plain text", R"("plain text")"},
      {"<a> & b", R"("\u003ca\u003e \u0026 b")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \\u2028\""},
      {"bad \xff\xc3", R"("bad \ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : kCases) {
    const std::string line =
        FormatFrameworkLine(t, LogLevel::kInfo, "m", {{"k", std::string(c.in)}});
    // Compares from the key onwards, which skips the timestamp and its dependence on the local
    // zone. The field comes last because "@" sorts before letters.
    EXPECT_EQ(line.substr(line.find(R"("k":)")), R"("k":)" + std::string(c.want) + "}\n") << c.in;
  }
}

TEST(FrameworkLineTest, SortsKeysAndStampsLocalTimeWithMicroseconds) {
  const base::TimePoint t{std::chrono::nanoseconds(1714558830123456789)};
  // Computed with the local zone, so the expected lines hold on a machine in any time zone.
  const std::string stamp = base::FormatRFC3339(t, base::Zone::kLocal, 6);
  EXPECT_EQ(FormatFrameworkLine(t, LogLevel::kDebug, "plugin address",
                                {{"network", "unix"}, {"address", "/tmp/plugin1"}}),
            R"({"@level":"debug","@message":"plugin address","@timestamp":")" + stamp +
                R"(","address":"/tmp/plugin1","network":"unix"})" + "\n");
  EXPECT_EQ(FormatFrameworkLine(t, LogLevel::kTrace, "plugin received interrupt signal, ignoring",
                                {{"count", int64_t{3}}}),
            R"({"@level":"trace","@message":"plugin received interrupt signal, ignoring",)"
            R"("@timestamp":")" +
                stamp + R"(","count":3})" + "\n");
  // The entry's own keys cannot be overwritten by a field.
  EXPECT_EQ(
      FormatFrameworkLine(t, LogLevel::kError, "m", {{"@level", "x"}, {"Z", "<"}}),
      R"({"@level":"error","@message":"m","@timestamp":")" + stamp + R"(","Z":"\u003c"})" + "\n");
  // The date and time take 26 characters. "Z" makes it 27, and a numeric offset such as "+02:00"
  // makes it 32.
  EXPECT_EQ(stamp.size(),
            std::string("2024-05-01T10:20:30.123456").size() + (stamp.back() == 'Z' ? 1 : 6));
}

}  // namespace
}  // namespace vezevodu::pluginserve
