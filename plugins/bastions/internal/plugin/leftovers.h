// Collections of sessions left on disk by an earlier run, and the sweeps that remove the
// keys they name before the files go.
#pragma once

#include <string>
#include <string_view>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "plugins/bastions/internal/validator/authorized_keys_files.h"

namespace vezevodu::plugin {

// Logged when a sweep could not remove every key it swept.
inline constexpr std::string_view kMsgSessionsCleanupFailed = "Failed to cleaning up sessions";

// What sweeping one collection file achieved.
struct CollectionSweep {
  // The file decoded completely (a missing file counts as complete and empty).
  bool complete = false;
  // Every key that the file's sessions may have installed is gone: each removal
  // succeeded or there was nothing to remove, and no record was lost to damage that hides
  // where its key is.
  bool keys_gone = false;
  // Why the keys are not known to be gone, or why the file is not complete.
  base::Error reason;
};

// Removes the key of every session recorded in the collection file at `path` that could
// be decoded, whatever its recorded state, finding the files through the daemon's
// AuthorizedKeysFile setting `files`. The file itself is left as it is. A record that decoded only
// in part still counts when its session id, user name and key decoded; otherwise its key is unknown
// and the keys are not known to be gone.
CollectionSweep SweepCollectionFile(const std::string& path,
                                    const validator::AuthorizedKeysFiles& files);

// The sweep at Start of the collection file P that an earlier run left: its keys are
// removed; then P and its backup are deleted when P decoded completely and all its keys are
// gone; otherwise P is moved aside ("P_leftover_<UTC time>", logged at error level) so
// that a later sweep finds it again, and its backup is deleted. A P that can be neither
// read nor moved stays where it is.
void SweepLeftoverCollection(const std::string& path, const validator::AuthorizedKeysFiles& files,
                             base::TimePoint now);

// Ends the collection file P after a clean-up that removed the keys of its sessions: P and
// its backup are deleted, unless `left` (the clean-up's error) says that keys may remain;
// then P is moved aside as SweepLeftoverCollection does, so that the next Start or Stop
// sweeps it again, and only the backup is deleted. A P that cannot be moved stays where it
// is, and the move's failure is returned; otherwise the deletion's error.
base::Error RetireCollection(const std::string& path, const base::Error& left, base::TimePoint now);

// Sweeps every collection kept aside beside P (see MovedAsideCollections) and deletes each
// one whose keys are all gone; the others stay for the next sweep.
void SweepCollectionsKeptAside(const std::string& path,
                               const validator::AuthorizedKeysFiles& files);

}  // namespace vezevodu::plugin
