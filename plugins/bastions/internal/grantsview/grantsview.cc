/*
 * Flattens a sessions collection into Grant rows and writes them as an aligned table or a JSON
 * array. GrantsOf does the interpreting once: it picks the user and key to show, works out the
 * expiry and reads the key text. Both renderers then work from the rows and a `now` given by the
 * caller, so the clock is not read here and one run judges its rows at the same moment. Expired
 * and SecondsLeft supply the time rules to both forms, which keeps the table and the JSON in
 * agreement.
 */
#include "plugins/bastions/internal/grantsview/grantsview.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "plugins/bastions/internal/keyfile/keyfile.h"
#include "plugins/bastions/internal/sessionrecordwrapper/merge.h"

namespace vezevodu::grantsview {

namespace {

// Sizes the header, the rows and the widths; a new column needs this count, a heading and a cell
// at the same position in RenderText.
constexpr size_t kColumnCount = 7;
constexpr std::array<std::string_view, kColumnCount> kHeader = {
    "SESSION", "USER", "STATE", "DETAILS", "EXPIRES", "LEFT", "KEY"};
constexpr std::string_view kColumnGap = "  ";
constexpr std::string_view kAbsent = "-";
constexpr std::string_view kExpired = "expired";
constexpr std::string_view kNever = "never";
constexpr std::string_view kJsonNull = "null";

// Maps an empty text to absent, so that it is shown as "-" or null and not as a blank cell.
std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A text as the table shows it: as it is, or, when it holds a control character (a line
// break or a terminal escape that would forge lines or redraw the operator's screen), in
// double quotes with escapes.
std::string Shown(std::string_view s) {
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
  // ordinary accented text would count as control characters.
  const bool control = std::any_of(
      s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return control ? base::Quote(s) : std::string(s);
}

std::string OrAbsent(const std::optional<std::string>& s) {
  return s ? Shown(*s) : std::string(kAbsent);
}

// Rounds towards the past on both sides of the epoch: -0.5 s becomes -1, where a plain
// duration_cast would give 0.
int64_t FloorSeconds(base::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "ED25519 SHA256:...", as sshd's log of a login names a key; "-" for what is not known.
std::string KeyText(const Grant& g) {
  if (!g.key_type && !g.fingerprint) return std::string(kAbsent);
  // One half may be known without the other, as in "ssh-ed25519 -" for a key that has a type word
  // but no fingerprint.
  return OrAbsent(g.key_type) + " " + OrAbsent(g.fingerprint);
}

std::string JSONText(const std::optional<std::string>& s) {
  return s ? base::QuoteJSON(*s) : std::string(kJsonNull);
}

}  // namespace

std::vector<Grant> GrantsOf(const sessionrecord::SessionsCollection& collection) {
  std::vector<Grant> out;
  if (!collection.SessionRecords) return out;
  for (const auto& [id, r] : *collection.SessionRecords) {
    Grant g;
    g.id = id;
    std::optional<std::string> key_text = r.Session.KeyDetails;
    g.user = r.Session.SessionUserName;
    // An Installed entry replaces user and key together, even where one of its texts is empty, so
    // a row does not mix installed and listed values.
    if (r.Installed) {
      g.user = NonEmpty(r.Installed->SessionUserName);
      key_text = NonEmpty(r.Installed->KeyDetails);
    }
    g.state = NonEmpty(r.CurrentState);
    g.details = NonEmpty(r.LifecycleDetails);
    g.expiry = sessionrecordwrapper::SessionExpiry(r.Session);
    // Without a key text, or with one that does not parse, type and fingerprint both stay absent
    // and the row is still listed.
    if (key_text) {
      if (std::optional<keyfile::PublicKey> key = keyfile::ParseKeyText(*key_text)) {
        const std::optional<std::string_view> logged = keyfile::LoggedTypeName(*key);
        g.key_type = logged ? std::string(*logged) : key->type_word;
        g.fingerprint = keyfile::Fingerprint(*key);
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

// The comparison is strict: when `now` equals the expiry the session is not expired, though
// SecondsLeft is already 0, so TimeLeftText says "0s" and not "expired".
bool Expired(const Grant& grant, base::TimePoint now) {
  return grant.expiry && now > *grant.expiry;
}

std::optional<int64_t> SecondsLeft(const Grant& grant, base::TimePoint now) {
  if (!grant.expiry) return std::nullopt;
  if (now >= *grant.expiry) return 0;
  // An expiry held at the clock's end may lie further from `now` than a duration reaches.
  int64_t left_ns = 0;
  // The expiry is later than `now` here, so the difference can only overflow upwards, which takes
  // a `now` before the epoch and an expiry near the clock's maximum.
  if (__builtin_sub_overflow(grant.expiry->time_since_epoch().count(),
                             now.time_since_epoch().count(), &left_ns)) {
    // The largest count of whole seconds that 64-bit nanoseconds hold, 9223372036, or about 292
    // years.
    return std::numeric_limits<int64_t>::max() / 1000000000;
  }
  // Drops the fraction: with 1.9 s left the result is 1.
  return std::chrono::duration_cast<std::chrono::seconds>(base::Duration(left_ns)).count();
}

std::string TimeLeftText(const Grant& grant, base::TimePoint now) {
  if (!grant.expiry) return std::string(kNever);
  if (Expired(grant, now)) return std::string(kExpired);
  // The dereference relies on the first check, since SecondsLeft has a value whenever there is an
  // expiry.
  return base::FormatDuration(std::chrono::seconds(*SecondsLeft(grant, now)));
}

std::string RenderText(const std::vector<Grant>& grants, base::TimePoint now) {
  std::vector<std::array<std::string, kColumnCount>> rows;
  // The header is row 0, so its titles count towards the column widths like any cell.
  rows.push_back({});
  std::copy(kHeader.begin(), kHeader.end(), rows.back().begin());
  for (const Grant& g : grants) {
    rows.push_back(
        {Shown(g.id), OrAbsent(g.user), OrAbsent(g.state), OrAbsent(g.details),
         g.expiry ? base::FormatLocalTimeWithZone(FloorSeconds(*g.expiry)) : std::string(kAbsent),
         TimeLeftText(g, now), KeyText(g)});
  }
  std::array<size_t, kColumnCount> width{};
  for (const auto& row : rows) {
    for (size_t i = 0; i < kColumnCount; ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < kColumnCount; ++i) {
      if (i > 0) line += kColumnGap;
      line += row[i];
      // width[i] is the maximum over the rows, so the subtraction cannot wrap below zero. With a
      // width of 4 for USER, "ann" gets one space before the gap.
      if (i + 1 < kColumnCount) line.append(width[i] - row[i].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string RenderJSON(const std::vector<Grant>& grants, base::TimePoint now) {
  if (grants.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < grants.size(); ++i) {
    const Grant& g = grants[i];
    const std::optional<int64_t> left = SecondsLeft(g, now);
    // The values are already JSON text: strings come quoted, while numbers, booleans and null are
    // bare, so the loop below must quote the names only.
    const std::array<std::pair<std::string_view, std::string>, 9> members = {{
        {kJsonId, base::QuoteJSON(g.id)},
        {kJsonUser, JSONText(g.user)},
        {kJsonState, JSONText(g.state)},
        {kJsonDetails, JSONText(g.details)},
        {kJsonExpiresAt, g.expiry
                             ? base::QuoteJSON(base::FormatRFC3339(*g.expiry, base::Zone::kUTC))
                             : std::string(kJsonNull)},
        {kJsonSecondsLeft, left ? std::to_string(*left) : std::string(kJsonNull)},
        {kJsonExpired, base::ToText(Expired(g, now))},
        {kJsonKeyType, JSONText(g.key_type)},
        {kJsonFingerprint, JSONText(g.fingerprint)},
    }};
    out += "  {";
    for (size_t m = 0; m < members.size(); ++m) {
      if (m > 0) out += ", ";
      out += base::QuoteJSON(members[m].first) + ": " + members[m].second;
    }
    // JSON allows no comma after the last element, so the final object closes without one.
    out += i + 1 < grants.size() ? "},\n" : "}\n";
  }
  return out + "]\n";
}

}  // namespace vezevodu::grantsview
