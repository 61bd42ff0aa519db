// A session's entry in a user's authorized keys file as the key operations take it: the
// session's id, its user and its key, checked once where a session (or a key recorded as
// installed for it) comes to the host side, so that no operation below has to check again.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "core/base/result.h"

namespace vezevodu::sessionsmanager {

// Built only valid, by Make: the user name is not empty, and the session id and the key
// details are each one non-empty line.
class KeyEntry {
 public:
  // Checks, in this order, and fails with the first shared coded error:
  //  - "9002" when the user name is absent or empty;
  //  - "11000" when the session id is absent, empty, or holds a line feed or a carriage
  //    return (it could not stay one comment line, and text of the session's choosing would
  //    become a line of its own in the user's file);
  //  - "11001" likewise for the key details.
  static base::Result<KeyEntry> Make(std::optional<std::string> session_id,
                                     std::optional<std::string> user,
                                     std::optional<std::string> key);

  const std::string& session_id() const { return session_id_; }
  const std::string& user() const { return user_; }
  // The key details: the public key line that the entry writes.
  const std::string& key() const { return key_; }

 private:
  KeyEntry(std::string session_id, std::string user, std::string key)
      : session_id_(std::move(session_id)), user_(std::move(user)), key_(std::move(key)) {}

  std::string session_id_;
  std::string user_;
  std::string key_;
};

// The entry of a session as the data plane lists it: its id, user name and key details
// (see KeyEntry::Make).
base::Result<KeyEntry> KeyEntryOf(const bastionsdpsdk::TargetHostSessionSummary& s);

// The bytes the entry adds to an authorized keys file: a line feed, "#", the session id, a
// line feed, and the key details, with no line feed after them.
std::string BuildSessionEntry(const KeyEntry& e);

}  // namespace vezevodu::sessionsmanager
