// Session entries whose key line a removal disabled where it lies (one "#" written over its
// first byte, journal::DisableLinesInPlace) because the file system had no space for the
// journal: finding a session's key lines, and tidying disabled entries away later.
//
// The tidy needs no record: the file itself shows which lines the plugin disabled. Any later
// journaled edit of the file by the plugin (adding or removing any session's key) cuts them,
// so the tidy does not depend on the ended session still being listed or recorded once
// space is back. A disabled key line is recognised by its own content: it follows a
// "#<session id>" marker (blank lines between allowed), begins with "#", and its first field
// is the key type written inside its own base64 blob without that type's first letter,
// which is exactly what the one byte leaves ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5…" becomes
// "#sh-ed25519 AAAAC3NzaC1lZDI1NTE5…"). A user's commented-out key ("#ssh-ed25519 …") or
// any other comment never matches. A disabled line of a key with options in front cannot be
// recognised that way; it is tidied by a later removal of its own session, which knows the
// key (the session's key text with "#" over its first byte).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vezevodu::sessionsmanager {

// The byte offsets of the key lines of the session's entries: each line "#<id>" followed,
// after blank lines, by a line that is `key`, or `key` already disabled ("#" over its first
// byte). A carriage return and blanks at the end of a line are ignored.
std::vector<size_t> SessionKeyLines(std::string_view content, std::string_view id,
                                    std::string_view key);

// `content` without the entries whose key line was disabled in place (see above; `key`, when
// not empty, also recognises the disabled form of that exact key behind the marker "#<id>").
// Each entry is cut as the plugin wrote it: the line end before the marker, the marker, the
// blank lines and the disabled line; every other byte stays. `*cut` tells whether anything
// was cut.
std::string CutDisabledEntries(std::string_view content, std::string_view id, std::string_view key,
                               bool* cut);

}  // namespace vezevodu::sessionsmanager
