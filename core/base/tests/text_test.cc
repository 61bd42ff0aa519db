/*
 * Pins the texts that messages and logs share, byte for byte: durations, quoted texts, letter
 * case, fields, wildcard matches, default value forms and time stamps. Most tests walk a table of
 * inputs and expected results and print the input when a row fails. Inputs outside ASCII are
 * spelled as byte escapes, so that valid and broken UTF-8 can stand side by side. The time stamp
 * tests share a fixture that sets a fixed time zone, since local times would otherwise depend on
 * the machine.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/base/utf8.h"
#include "core/base/wildcard.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, Format) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // Below one second a single unit with a fraction is used, as in 2.2ms. From a minute on the
  // smaller units are written even when they are zero, so 90 minutes is "1h30m0s". The lowest
  // int64_t count has no positive counterpart, so it cannot simply be negated to write its digits.
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {2h + 3s, "2h0m3s"},
      {-5s, "-5s"},
      {-1500us, "-1.5ms"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTextTest, Parse) {
  struct Case {
    std::string_view text;
    bool ok;
    Duration want;
  };
  // Both ends of the range are here: 2562047h47m16.854775807s is 2^63 - 1 nanoseconds, and one
  // nanosecond more is accepted only with a minus sign. The micro unit is accepted with either of
  // two characters, U+00B5 and U+03BC. A number without a unit is an error unless it is zero.
  const Case kCases[] = {
      {"0", true, 0s},
      {"-0", true, 0s},
      {"90s", true, 90s},
      {"1h30m", true, 90min},
      {"1.5m", true, 90s},
      {"300ms", true, 300ms},
      {"-5s", true, -5s},
      {"+5s", true, 5s},
      {".5s", true, 500ms},
      {"5.s", true, 5s},
      {"1us", true, 1us},
      {"1\xC2\xB5s", true, 1us},
      {"1\xCE\xBCs", true, 1us},
      {"1h1m1s1ms1us1ns", true, 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"2562047h47m16.854775807s", true, Duration(std::numeric_limits<int64_t>::max())},
      {"-2562047h47m16.854775808s", true, Duration(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775808s", false, {}},
      {"9223372036854775808ns", false, {}},
      {"", false, {}},
      {"abc", false, {}},
      {"90", false, {}},
      {"1h 30m", false, {}},
      {" 1s", false, {}},
      {"1s ", false, {}},
      {".s", false, {}},
      {"-", false, {}},
      {"1d", false, {}},
      {"1S", false, {}},
  };
  for (const Case& c : kCases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The value is read only when parsing succeeded, so a wrong refusal shows up as the failed
    // check above and not as a read of a missing value.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseDuration("abc").error().Text(), "time: invalid duration \"abc\"");
}

TEST(DurationTextTest, TimingForm) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // Rounding comes before the choice of unit: 999600us becomes 1000 ms and is written "1s", not
  // "1000ms". 1234500us lies halfway between 1234 and 1235 ms and goes up to "1.235s", while
  // 499999ns is just short of half a millisecond and gives "0s".
  const Case kCases[] = {
      {0ns, "0s"},
      {250ms, "250ms"},
      {250400us, "250ms"},
      {1234600us, "1.235s"},
      {1234500us, "1.235s"},
      {60500ms, "1m0.5s"},
      {2h + 3s, "2h0m3s"},
      {999600us, "1s"},
      {300us, "0s"},
      // Ties go away from zero, odd and even neighbours alike.
      {500us, "1ms"},
      {1500us, "2ms"},
      {2500us, "3ms"},
      {3500us, "4ms"},
      {999500us, "1s"},
      {1999500us, "2s"},
      {499999ns, "0s"},
      {-1500us, "-2ms"},
      {-2500us, "-3ms"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatTimingDuration(c.d), c.want) << c.d.count();
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"/proc/self/exe", R"("/proc/self/exe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(LetterCaseTest, OnlyASCIILettersFold) {
  EXPECT_EQ(ToLowerASCII("Content-Type: ABC xyz 09 @[`{"), "content-type: abc xyz 09 @[`{");
  EXPECT_EQ(ToLowerASCII("CAF\xC3\x89 \xC0"), "caf\xC3\x89 \xC0");  // bytes above 0x7F stay

  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case kCases[] = {
      {"", "", true},
      {"sessionId", "SESSIONID", true},
      {"sessionId", "sessionid", true},
      {"session-id", "SESSION-ID", true},
      {"sessionId", "sessionIds", false},
      {"a", "b", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  // Each pair is compared in both orders, since the result must not depend on which text comes
  // first.
  for (const Case& c : kCases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(UnicodeTextTest, LowerCaseEveryLetter) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A mapping may change the byte length: U+0130 takes two bytes and becomes the single byte "i",
  // and the Kelvin sign shrinks from three bytes to one. The literal with \xFF is split before the
  // B because a hex escape takes in every hex digit that follows it.
  const Case kCases[] = {
      {"", ""},
      {"DenyUsers ROOT", "denyusers root"},
      {"\xC3\x89VE", "\xC3\xA9ve"},                                              // ÉVE
      {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE"},  // ÀÖØÞ
      {"\xC3\x97", "\xC3\x97"},                                                  // × is no letter
      {"\xC3\xA9", "\xC3\xA9"},                                                  // é stays
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},                                  // Āā
      {"\xC4\xB0", "i"},                                         // İ: its one-character mapping
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ
      {"\xD0\x98\xD0\x92\xD0\x90\xD0\x9D", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD"},  // ИВАН
      {"\xD0\x81", "\xD1\x91"},                                                  // Ё
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ -> ß
      {"\xE2\x84\xAA", "k"},                                                     // Kelvin sign
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                          // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret 𐐀
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // bytes that are not UTF-8 stay
  };
  for (const Case& c : kCases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}

TEST(UnicodeTextTest, FieldsAndTrimmingAtUnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> fields;
    std::string_view trimmed;
  };
  // Trimming touches only the ends, so the two blanks inside "port  22" stay, while splitting
  // treats the same run as one separator. A byte A0 counts as white space only as part of the
  // sequence C2 A0.
  const Case kCases[] = {
      {"", {}, ""},
      {" \t\r\n\v\f", {}, ""},
      {"denyusers a b", {"denyusers", "a", "b"}, "denyusers a b"},
      {"\tport  22\r", {"port", "22"}, "port  22"},
      {"a\xC2\xA0"
       "b",
       {"a", "b"},
       "a\xC2\xA0"
       "b"},  // no-break space
      {"a\xC2\x85"
       "b\xE2\x80\x83",
       {"a", "b"},
       "a\xC2\x85"
       "b"},                                                                     // NEL, em space
      {"\xE3\x80\x80x\xE2\x80\xA8y\xE2\x80\xA9", {"x", "y"}, "x\xE2\x80\xA8y"},  // U+3000 ...
      {"\xE2\x80\x8B"
       "a",
       {"\xE2\x80\x8B"
        "a"},
       "\xE2\x80\x8B"
       "a"},  // zero-width: no space
      {"/bin/bash\n", {"/bin/bash"}, "/bin/bash"},
      {"\xA0"
       "a \xA0",
       {"\xA0"
        "a",
        "\xA0"},
       "\xA0"
       "a \xA0"},  // a lone 0xA0 byte is no space
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SplitFieldsUnicode(c.in), c.fields) << c.in;
    EXPECT_EQ(TrimSpaceUnicode(c.in), c.trimmed) << c.in;
  }
}

TEST(WildcardTest, Table) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  // In "*ab" against "aab" the star first takes nothing and the pattern's a matches the first a.
  // Its b then fails on the second a, so the star takes one character and "ab" matches the rest.
  const Case kCases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"ab*", "ab", true},
      {"*.Test.*", "x.Test.y", true},
      // A "*" must take back characters it did not need.
      {"*ab", "aab", true},
      {"a*b*c", "abxbxc", true},
      {"a*b*c", "abxbx", false},
      // Letter case counts; a pattern must match the whole name.
      {"Demo", "demo", false},
      {"dem", "demo", false},
      // Many stars against a long name that does not match stay quick (no backtracking blow-up).
      {"*a*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(ToTextTest, DefaultForms) {
  EXPECT_EQ(ToText(true), "true");
  EXPECT_EQ(ToText(int64_t{-42}), "-42");
  EXPECT_EQ(ToText(uint32_t{7}), "7");
  EXPECT_EQ(ToText(Error()), "<nil>");
  EXPECT_EQ(ToText(Error::New("x")), "x");
  // Seconds are not the Duration type itself, so this goes through the template overload that
  // converts first.
  EXPECT_EQ(ToText(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(ToText(std::vector<std::string>{"/a", "/b c"}), "[/a /b c]");
  EXPECT_EQ(ToText(std::optional<int>()), "<nil>");
}

// Fixes the local time zone for each test built on it, so that the expected local times hold on
// every machine.
class TimeTextTest : public ::testing::Test {
 protected:
  // In this POSIX form the number counts hours west of UTC, so minus two lies to the east. The
  // letters before it are only the zone's abbreviation, which is why local times below carry the
  // name "UTC" at an offset of +02:00.
  testutil::ScopedTimeZone tz_{"UTC-2"};  // two hours east of UTC
};

TEST_F(TimeTextTest, Forms) {
  // 2024-05-01T10:20:30.123456789Z
  const TimePoint t = TimePoint(std::chrono::seconds(1714558830)) + 123456789ns;
  // Fractions are cut, not rounded: .123456789 gives .123456 here and .123 in the clock form.
  EXPECT_EQ(FormatLogTime(t), "2024/05/01 12:20:30.123456");
  EXPECT_EQ(FormatLogTimeSeconds(t), "2024/05/01 12:20:30");
  EXPECT_EQ(FormatClockMillis(t), "12:20:30.123");
  EXPECT_EQ(FormatLocalTimeWithZone(1714558830), "2024/05/01 12:20:30 UTC");
  // The year of this count does not fit the calendar structure, so the plain number is expected.
  EXPECT_EQ(FormatLocalTimeWithZone(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatRFC3339(t, Zone::kLocal, 6), "2024-05-01T12:20:30.123456+02:00");
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC, 9, true), "2024-05-01T10:20:30.123456789Z");
  // With a fraction of zero, trimming removes all nine digits and the point as well.
  EXPECT_EQ(FormatRFC3339(TimePoint(std::chrono::seconds(1714558830)), Zone::kUTC, 9, true),
            "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatHTTPDate(t), "Wed, 01 May 2024 10:20:30 GMT");
}

TEST_F(TimeTextTest, ParseRFC3339) {
  // The accepted texts all name this one instant: 12:20:30 at +02:00 and 08:20:30 at -02:00 are
  // both 10:20:30 UTC.
  const TimePoint want = TimePoint(std::chrono::seconds(1714558830)) + 120ms;
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused rows have a blank in place of the T, no zone, a month 13, and a text of another
  // shape altogether.
  const Case kCases[] = {
      {"2024-05-01T10:20:30.12Z", true},
      {"2024-05-01T12:20:30.120+02:00", true},
      {"2024-05-01T08:20:30.12-02:00", true},
      {"2024-05-01 10:20:30Z", false},
      {"2024-05-01T10:20:30", false},
      {"2024-13-01T10:20:30Z", false},
      {"garbage", false},
  };
  for (const Case& c : kCases) {
    auto r = ParseRFC3339(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, want) << c.text;
    }
  }
}

}  // namespace
}  // namespace vezevodu::base
