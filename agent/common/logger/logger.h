// The two loggers of the process: the structured logger (message plus key/value pairs,
// level tag, source location) and the plain line logger, and the writers they write to.
#pragma once

#include <fmt/args.h>
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/text.h"

namespace vezevodu::logger {

// A destination of log bytes: the rotating log file, standard error, a test buffer.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::string_view bytes) = 0;
};

// Writes to file descriptor 2 of the process.
std::shared_ptr<Writer> StderrWriter();
// Writes to the given file descriptor, which the caller keeps open for the writer's life.
std::shared_ptr<Writer> NewFdWriter(int fd);

// Keeps everything written in memory (tests).
class MemoryWriter : public Writer {
 public:
  base::Error Write(std::string_view bytes) override;
  std::string contents() const;
  // The lines written so far, without their line feeds.
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

enum class Level { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "[TRACE]", "[DEBUG]", "[INFO ]", "[WARN ]", "[ERROR]"; "[UNKN ]" for anything else.
std::string_view LevelTag(Level level);

// A message text and the place that logs it. Built implicitly from the text at the call
// site, so the source location is the caller's.
struct Msg {
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// "dir/file.cc": the last directory and the file name of a source path.
std::string_view ShortSourcePath(std::string_view path);
// "file.cc": the base name of a source path.
std::string_view SourceBaseName(std::string_view path);

struct Field {
  std::string key;
  std::string value;
};

// One structured entry as it was logged (for observers such as tests).
struct Entry {
  Level level;
  std::string name;
  std::string message;
  std::vector<Field> fields;
  std::string source;  // "dir/file.cc:120"
  // The value of the first field with this key, or nullptr.
  const std::string* Find(std::string_view key) const;
};

// Pairs the argument texts as key/value: the first with the second, the third with the
// fourth, and so on. The count is even (the logging calls refuse an odd one when they are
// compiled).
std::vector<Field> PairArguments(std::vector<std::string> args);

// The value text of a lone key, which lines have always shown as "<key>=<unknown>": a call
// that logs a text without a value passes it as that text's value.
inline constexpr std::string_view kNoValue = "<unknown>";

// Renders one structured line: time, level tag, source, name, message, fields, line feed.
std::string FormatEntry(base::TimePoint now, Level level, std::string_view source,
                        std::string_view name, std::string_view message,
                        const std::vector<Field>& fields);

// Key/value arguments of a structured entry come in pairs: a call with a key and no value
// does not compile.
template <class... A>
concept KeyValuePairs = sizeof...(A) % 2 == 0;

struct RecordedEntry;

// The structured logger. Entries below its level are dropped before any argument is
// rendered; the others are built under the lock shared by all loggers of one output and
// written in pieces of at most 4096 bytes (one write for a normal line).
class Logger {
 public:
  using Observer = std::function<void(const Entry&)>;

  Logger(std::string name, std::shared_ptr<Writer> out, std::shared_ptr<std::mutex> lock,
         Level level = Level::kInfo, base::Clock* clock = nullptr);

  template <class... A>
  requires KeyValuePairs<A...>
  void Trace(Msg m, const A&... a) { Log(Level::kTrace, m, a...); }
  template <class... A>
  requires KeyValuePairs<A...>
  void Debug(Msg m, const A&... a) { Log(Level::kDebug, m, a...); }
  template <class... A>
  requires KeyValuePairs<A...>
  void Info(Msg m, const A&... a) { Log(Level::kInfo, m, a...); }
  template <class... A>
  requires KeyValuePairs<A...>
  void Warn(Msg m, const A&... a) { Log(Level::kWarn, m, a...); }
  template <class... A>
  requires KeyValuePairs<A...>
  void Error(Msg m, const A&... a) { Log(Level::kError, m, a...); }
  template <class... A>
  requires KeyValuePairs<A...>
  void Log(Level level, Msg m, const A&... a) {
    if (level < level_) return;
    Emit(level, m, std::vector<std::string>{base::ToText(a)...});
  }

  const std::string& name() const { return name_; }
  // Called with every entry that passes the level filter, under the shared lock.
  void SetObserver(Observer observer);

 private:
  friend void EmitAgain(const std::vector<RecordedEntry>& entries);

  // `args` come in key/value pairs.
  void Emit(Level level, const Msg& m, std::vector<std::string> args);

  std::string name_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<std::mutex> lock_;
  Level level_;
  base::Clock* clock_;
  Observer observer_;
};

// ---- Entries kept to be emitted again ----------------------------------------------

// One entry as a structured logger emitted it.
struct RecordedEntry {
  Logger* logger;  // the logger that emitted it; must outlive the record
  Level level;
  std::string text;
  std::source_location loc;
  std::vector<std::string> args;
};

// While alive, keeps a copy of every entry that a structured logger emits on the calling
// thread (entries below a logger's level are never emitted and so not kept either). A
// remembered answer uses it to log again, each time it is given, what finding the answer
// logged. Recorders nest: an entry goes to the innermost one of the thread.
class ScopedEntryRecorder {
 public:
  ScopedEntryRecorder();
  ~ScopedEntryRecorder();
  ScopedEntryRecorder(const ScopedEntryRecorder&) = delete;
  ScopedEntryRecorder& operator=(const ScopedEntryRecorder&) = delete;

  // The entries kept so far, in the order they were emitted; the recorder keeps on.
  std::vector<RecordedEntry> Take();

 private:
  friend class Logger;
  ScopedEntryRecorder* previous_;
  std::vector<RecordedEntry> entries_;
};

// Emits the entries again, each through its own logger, with the current time; the
// lines are those the entries first gave apart from their time stamps.
void EmitAgain(const std::vector<RecordedEntry>& entries);

// ---- The plain logger -------------------------------------------------------------

// A format text of the plain logger ("{}" placeholders) and the place that logs it.
struct Fmt {
  Fmt(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Writes one line through the plain logger; the text gets a line feed unless it has one.
void PlainWrite(const std::source_location& loc, std::string_view text);

// One line in the plain logger's detailed form (local date, time with microseconds, source
// file base name and line), for line loggers that write to a destination of their own.
std::string FormatPlainLine(base::TimePoint now, const std::source_location& loc,
                            std::string_view text);

// printf-style line of the plain logger: each argument is rendered by base::ToText and
// placed at its "{}".
template <class... A>
void Printf(Fmt f, const A&... a) {
  std::string text;
  try {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    (store.push_back(base::ToText(a)), ...);
    text = fmt::vformat(f.text, store);
  } catch (const fmt::format_error&) {
    text = std::string(f.text);
  }
  PlainWrite(f.loc, text);
}

// Switches the plain logger to the detailed line form (date, time with microseconds,
// source file and line). Before this it writes date and time to the second only.
void SetPlainDetailed(bool detailed);
// Points the plain logger at a writer (standard error at start).
void SetPlainWriter(std::shared_ptr<Writer> out);
std::shared_ptr<Writer> GetPlainWriter();

}  // namespace vezevodu::logger
