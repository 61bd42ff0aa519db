#include "plugins/bastions/internal/sessionsmanager/key_entry.h"

#include <string_view>

#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"

namespace vezevodu::sessionsmanager {

namespace {

constexpr std::string_view kLineBreaks = "\r\n";
// An entry begins a line of its own, the marker line "#<id>", whatever the file ended with.
constexpr std::string_view kEntryStart = "\n#";
constexpr std::string_view kLineFeed = "\n";

// Whether the text can be one line of the entry.
bool IsOneLine(const std::optional<std::string>& s) {
  return s && !s->empty() && s->find_first_of(kLineBreaks) == std::string::npos;
}

}  // namespace

base::Result<KeyEntry> KeyEntry::Make(std::optional<std::string> session_id,
                                      std::optional<std::string> user,
                                      std::optional<std::string> key) {
  if (!user || user->empty()) return customerror::ErrUserNameNil();
  if (!IsOneLine(session_id)) return customerror::ErrSessionIdNil();
  if (!IsOneLine(key)) return customerror::ErrKeyDetailsNil();
  return KeyEntry(std::move(*session_id), std::move(*user), std::move(*key));
}

base::Result<KeyEntry> KeyEntryOf(const bastionsdpsdk::TargetHostSessionSummary& s) {
  return KeyEntry::Make(s.SessionId, s.SessionUserName, s.KeyDetails);
}

std::string BuildSessionEntry(const KeyEntry& e) {
  std::string entry;
  entry.reserve(kEntryStart.size() + e.session_id().size() + kLineFeed.size() + e.key().size());
  entry.append(kEntryStart).append(e.session_id()).append(kLineFeed).append(e.key());
  return entry;
}

}  // namespace vezevodu::sessionsmanager
