// The authorized keys files of a session's user: the one a grant goes into, and every one
// that a removal must cut from and verify, from the SSH daemon's AuthorizedKeysFile setting.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/sessionsmanager/authorized_keys.h"
#include "plugins/bastions/internal/validator/authorized_keys_files.h"

namespace vezevodu::sessionsmanager {

// The file a grant of the entry goes into: the first file the daemon reads for its user,
// resolved by `resolver` with the user check. Errors (logged): "9000" when the daemon reads
// no file for the user ("none"), or when a Match block whose criteria are known only once a
// connection arrives may apply to the user; the resolver's error otherwise.
base::Result<std::string> ResolveGrantFile(const KeyEntry& entry,
                                           const validator::AuthorizedKeysFiles& files,
                                           const AuthorizedKeysFileResolver& resolver);

// Every file the daemon may read for the entry's user (absolute paths, in the daemon's
// order, each once), resolved by `resolver` without the user check: where a removal cuts
// the session's key and verifies that it is gone. When a Match block may or may not apply
// to the user, the files of every such block and of the setting beneath them (logged). Empty
// when the daemon reads no file for the user. Error: the first value that could not be
// resolved (the resolver's error).
base::Result<std::vector<std::string>> ResolveRemovalFiles(
    const KeyEntry& entry, const validator::AuthorizedKeysFiles& files,
    const AuthorizedKeysFileResolver& resolver);

// One AuthorizedKeysFile value expanded for a user as the daemon expands it: a leading "~"
// or "~/" stands for root's home directory (the daemon reads its configuration as root), a
// leading "~name" for the home directory of `name`; then, in one pass, "%%" becomes "%", "%h"
// the home directory, "%u" the user name and "%U" the user's uid (looked up only then).
// Errors: any other "%" sequence, or a "~name" whose account cannot be found (the daemon
// uses no such value).
base::Result<std::string> ExpandKeysFileTokens(const std::string& value, const std::string& user,
                                               const std::string& home);

}  // namespace vezevodu::sessionsmanager
