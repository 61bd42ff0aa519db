// Reads and writes the sessions collection file, builds the control-plane report from
// it, and deletes it together with its backup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/zeq/bastion/bastionssdk/models.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

namespace vezevodu::sessionrecordwrapper {

// Companions of the collection file P: "P_backup" holds the content P had before the
// last write, "P_temp" the next content while a write is under way.
std::string CollectionBackupPath(std::string_view path);
std::string CollectionTempPath(std::string_view path);

// The identity wrapped by the read error of a file that exists but does not decode as a
// collection (err.Is(ErrUndecodableCollection())); its text is the decoding failure's.
const base::Error& ErrUndecodableCollection();

// What a read of the collection file gave: the collection, or as much of it as could be
// decoded, beside the failure that cut the read short (no error for a complete read).
struct CollectionRead {
  sessionrecord::SessionsCollection collection;
  base::Error error;
};

// Reads the collection file, keeping what could be decoded of a damaged one.
//  - missing file: an empty collection with fileutil::ErrFileNotFound() itself (logged
//    "Map file does not exist, failed reading");
//  - read failure: an empty collection with the error (logged);
//  - zero-length file: an empty collection without a map, no error;
//  - undecodable content: what could be decoded, with the helper::UnmarshalJSON error
//    ("failed to unmarshal [bytes] : error: ...") wrapping ErrUndecodableCollection()
//    (logged); with `damage`, which records were lost or damaged.
CollectionRead ReadSessionsCollectionPartly(const std::string& path,
                                            sessionrecord::DecodeDamage* damage = nullptr);

// Reads the collection file as ReadSessionsCollectionPartly does: the collection of a
// complete read, otherwise the error alone (what a damaged file gave is dropped).
base::Result<sessionrecord::SessionsCollection> ReadSessionsCollectionFromDisk(
    const std::string& path, sessionrecord::DecodeDamage* damage = nullptr);

// Writes the collection so that a crash at any moment leaves P with either its previous
// or its new complete document (journal::ReplaceFileDurably: P_temp fsynced and renamed
// over P, the directory fsynced). Before that, P_backup receives P's previous content
// (empty when P did not exist), the same way. Missing directories are created. A failure
// is logged with its text as the message and returned; P is then unchanged.
base::Error WriteSessionsCollectionToDisk(const std::string& path,
                                          const sessionrecord::SessionsCollection& collection);

// The control-plane report of every stored session, whatever its state: id = the map
// key, state and details as stored. Fails (logged "Failed to read sessions collection from
// disk") when the file cannot be read, a missing file included.
base::Result<std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>>
ReadUpdateSessionsCollectionFromDisk(const std::string& path);

// The control-plane report of every session of `collection`, as
// ReadUpdateSessionsCollectionFromDisk builds it from the file. Never fails.
base::Result<std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>>
UpdateSessionsFromCollection(const sessionrecord::SessionsCollection& collection);

// Moves an undecodable collection file aside to "P_undecodable_<UTC time>" so that it is
// kept for inspection and the next write starts afresh. Logs the move at error level
// ("Sessions collection file cannot be decoded, moved it aside") and returns the new
// path, or the rename failure.
base::Result<std::string> MoveAsideUndecodableCollection(const std::string& path,
                                                         const base::Error& decode_error,
                                                         base::TimePoint now);

// Moves a collection file left by an earlier run aside to "P_leftover_<UTC time>": it may
// still name installed keys that could not be removed (`reason`). Logs the move at error
// level ("Sessions collection of an earlier run may still name installed keys, moved it
// aside") and returns the new path, or the rename failure.
base::Result<std::string> MoveAsideLeftoverCollection(const std::string& path,
                                                      const base::Error& reason,
                                                      base::TimePoint now);

// The collection files moved aside beside P (either kind above), in ascending order of
// their names. A directory that does not exist holds none; any other
// failure to list it is returned.
base::Result<std::vector<std::string>> MovedAsideCollections(const std::string& path);

// Deletes the collection file P at `path` and P_backup (P_temp is left). A missing file is
// no error. A failure to remove P is only logged; the result is that of removing P_backup.
// An empty path fails with "cannot remove empty path file" and removes nothing.
base::Error RemoveSessCollections(const std::string& path);

}  // namespace vezevodu::sessionrecordwrapper
