// Loads one YAML configuration file into a configuration record, with strict decoding of
// its values: every value must fit the field it fills.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::configutil {

// Reads the file at `path` and parses its first YAML document. Fails when the file cannot
// be opened or read, holds no document at all (empty, or only comments), or is not
// well-formed YAML. An explicit empty document ("---" or "~") is a null node.
base::Result<YAML::Node> ReadFirstDocument(const std::string& path);

// Decoders for one value of a mapping; `key` names it in error texts. A null value
// (nothing, "~" or "null") gives the field's zero value.
//
// Text field: any single value gives its text as written (a bare 90 gives "90"); a
// mapping or list is an error.
base::Error DecodeText(const YAML::Node& value, std::string_view key, std::string& out);
// Signed 64-bit integer: an unquoted decimal (or 0x hex, 0o octal) integer in range; a
// quoted number is a text and an error, and so is anything else.
base::Error DecodeInt64(const YAML::Node& value, std::string_view key, int64_t& out);
// Unsigned 32-bit integer: as DecodeInt64, and negative or too large values are errors.
base::Error DecodeUint32(const YAML::Node& value, std::string_view key, uint32_t& out);

// Calls `visit` with every key and value of a mapping, in document order, so a repeated
// key is seen twice and the later value wins. A null node is an empty mapping; a single
// value or a list is an error naming `key` (the empty text for the document itself).
// Entries whose key is not a single value are skipped. Stops at the first error.
base::Error ForEachEntry(
    const YAML::Node& mapping, std::string_view key,
    const std::function<base::Error(const std::string& key, const YAML::Node& value)>& visit);

// Opens the file read-only, decodes its first YAML document into `record` and closes the
// file; returns the error of any step. The record type provides
// `base::Error DecodeYAML(const YAML::Node&, Record&)` in its own namespace. Values that
// a failed decode set stay in the record.
template <class Record>
base::Error loadConfig(const std::string& path, Record& record) {
  base::Result<YAML::Node> doc = ReadFirstDocument(path);
  if (!doc.ok()) return doc.error();
  base::Error err;
  try {
    err = DecodeYAML(*doc, record);
  } catch (const YAML::Exception& e) {
    err = base::Error::New(e.what());
  }
  if (err) return base::Wrapf(err, "decoding {}: {}", path, err.Text());
  return {};
}

}  // namespace vezevodu::configutil
