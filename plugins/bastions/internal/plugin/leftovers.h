// Collections of sessions left on disk by an earlier run, and the sweeps that remove the
// keys they name before the files go.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/validator/authorized_keys_files.h"
#include "plugins/bastions/internal/validator/validator.h"

namespace vezevodu::plugin {

// Logged when a sweep could not remove every key it swept.
inline constexpr std::string_view kMsgSessionsCleanupFailed = "Failed to cleaning up sessions";
// Logged when the collection file cannot be read for a clean-up or a deadline run.
inline constexpr std::string_view kMsgReadCollectionFailed =
    "Failed to read sessions collection from disk";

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

// How RetireSessions goes about its steps.
struct RetireOptions {
  // The collections kept aside beside the file are swept first (see
  // SweepCollectionsKeptAside).
  bool sweep_kept_aside = false;
  // A collection file that cannot be read ends the retirement with its error, before any
  // sweep. Otherwise the retirement goes on with no sessions from it, and a file that exists
  // but could not be read counts as naming keys that may remain (it is kept aside).
  bool unreadable_stops = false;
};

// What RetireSessions achieved.
struct Retirement {
  // The recorded sessions were swept and the file retired; `error` is then the retirement's.
  bool swept = false;
  // The validation's or the read's failure (nothing swept), or RetireCollection's.
  base::Error error;
};

// Ends the sessions recorded in the collection file at `path` (Stop, and the clean-up after
// repeated data-plane failures): the daemon's configuration is read for the key files (a
// failure is logged and returned: nothing is removed); the file is read (a failure is
// logged); the key of every session recorded "ACTIVE" or "FAILED" is removed (see
// sessionsmanager::CleanupSessionsReportingLeft; keys that may remain are logged); then the
// file is retired (RetireCollection), so that a record of a key that may remain is kept.
// A configuration that only refuses grants does not stop it.
Retirement RetireSessions(
    const std::string& path,
    const std::function<base::Result<validator::SSHDConfig>()>& validate_sshd_config,
    base::TimePoint now, RetireOptions options);

// Sweeps every collection kept aside beside P (see MovedAsideCollections) and deletes each
// one whose keys are all gone; the others stay for the next sweep.
void SweepCollectionsKeptAside(const std::string& path,
                               const validator::AuthorizedKeysFiles& files);

}  // namespace vezevodu::plugin
