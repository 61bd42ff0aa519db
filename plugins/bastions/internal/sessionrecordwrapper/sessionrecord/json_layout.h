// Writes JSON in the fixed layout of the plugin's files: one member or element per line,
// four spaces of indentation per level, ": " after keys, empty objects and arrays as {}
// and [], no line end after the last bracket, and strings escaped so that <, >, &, the
// line and paragraph separators and invalid UTF-8 never appear raw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vezevodu::sessionrecord {

// Appends `s` as a quoted JSON string: \" \\ \b \f \n \r \t, other control bytes as
// \u00XX (lower-case hex), <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, every byte that is not part of valid UTF-8 as \ufffd; everything else
// as it is.
void AppendJsonString(std::string* out, std::string_view s);

// Builds one document in the layout above. Calls must form a well-nested document:
// inside an object every value is preceded by Key.
class IndentedJsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(int64_t value);
  void Null();

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Starts a value: a line break and indentation for array elements.
  void BeginValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine();

  std::string out_;
  // Number of members or elements written so far, per open level.
  std::vector<int> counts_;
  bool after_key_ = false;
};

}  // namespace vezevodu::sessionrecord
