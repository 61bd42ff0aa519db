/*
 * Turns log calls into text lines and hands them to writers. A structured entry that passes its
 * logger's level reaches Emit, which first copies it to the thread's innermost recorder, if there
 * is one, then formats and writes it under the mutex shared by the loggers of one output, and last
 * calls the observer. Plain lines take a separate path through one process-wide state with its own
 * mutex, writer and clock. Write errors are dropped on both paths, so a failing log destination
 * does not disturb the caller.
 */
#include "agent/common/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/fd.h"

namespace vezevodu::logger {

namespace {

constexpr size_t kMaxWriteSize = 4096;

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view bytes) override {
    if (int err = base::WriteFully(fd_, bytes)) return base::PosixError("write", err);
    return {};
  }

 private:
  int fd_;
};

bool NeedsQuotes(std::string_view v) {
  return v.find_first_of(" \t\n\r") != std::string_view::npos;
}

// mu guards the other fields: the setters may run while other threads are logging.
struct PlainState {
  std::mutex mu;
  bool detailed = false;
  std::shared_ptr<Writer> out = StderrWriter();
  base::Clock* clock = &base::SystemClock();
};

// Built on first use and not destroyed, so code that runs in static destructors at exit can still
// log.
PlainState& Plain() {
  static PlainState* state = new PlainState();  // lives for the whole process
  return *state;
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2);
  return w;
}

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

base::Error MemoryWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
  return {};
}

std::string MemoryWriter::contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

// Text after the last line feed counts as a line, but a final line feed adds no empty one:
// "a\n\nb" gives "a", "", "b", and "a\n" gives just "a".
std::vector<std::string> MemoryWriter::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data_.size()) {
    size_t nl = data_.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(data_.substr(start));
      break;
    }
    out.push_back(data_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void MemoryWriter::clear() {
  std::lock_guard lock(mu_);
  data_.clear();
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kTrace:
      return "[TRACE]";
    case Level::kDebug:
      return "[DEBUG]";
    case Level::kInfo:
      return "[INFO ]";
    case Level::kWarn:
      return "[WARN ]";
    case Level::kError:
      return "[ERROR]";
  }
  return "[UNKN ]";
}

std::string_view ShortSourcePath(std::string_view path) {
  size_t last = path.rfind('/');
  // A slash at index 0 must stop here: last - 1 would wrap round and the next search would find
  // the same slash again.
  if (last == std::string_view::npos || last == 0) return path;
  // For "a/b/c.cc" last is 3 and prev is 1, which gives "b/c.cc"; "b/c.cc" has no earlier slash
  // and is returned whole.
  size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

std::string_view SourceBaseName(std::string_view path) {
  size_t last = path.rfind('/');
  return last == std::string_view::npos ? path : path.substr(last + 1);
}

const std::string* Entry::Find(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

std::vector<Field> PairArguments(std::vector<std::string> args) {
  std::vector<Field> out;
  out.reserve(args.size() / 2);
  // Comparing i + 1 with the size avoids size() - 1, which would wrap for an empty list.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    out.push_back(Field{std::move(args[i]), std::move(args[i + 1])});
  }
  return out;
}

// With the name "net", the message "up" and the fields if=eth0 and note=a b, the text after the
// time is: [INFO ] dir/file.cc:120: net: up: if=eth0 note="a b". An empty value is not quoted and
// shows as "key=".
std::string FormatEntry(base::TimePoint now, Level level, std::string_view source,
                        std::string_view name, std::string_view message,
                        const std::vector<Field>& fields) {
  std::string line = base::FormatLogTime(now);
  line += ' ';
  line += LevelTag(level);
  line += ' ';
  line += source;
  line += ':';
  line += ' ';
  if (!name.empty()) {
    line += name;
    line += ": ";
  }
  line += message;
  if (!fields.empty()) {
    line += ':';
    for (const Field& f : fields) {
      line += ' ';
      line += f.key;
      line += '=';
      if (NeedsQuotes(f.value)) {
        // Inner quotes are left as they are.
        line += '"';
        line += f.value;
        line += '"';
      } else {
        line += f.value;
      }
    }
  }
  line += '\n';
  return line;
}

// Loggers that write to one output must be given the same mutex, or the pieces of their long lines
// could mix. With a null lock the logger gets a mutex of its own.
Logger::Logger(std::string name, std::shared_ptr<Writer> out, std::shared_ptr<std::mutex> lock,
               Level level, base::Clock* clock)
    : name_(std::move(name)),
      out_(std::move(out)),
      lock_(lock ? std::move(lock) : std::make_shared<std::mutex>()),
      level_(level),
      clock_(clock ? clock : &base::SystemClock()) {}

void Logger::SetObserver(Observer observer) {
  std::lock_guard lock(*lock_);
  observer_ = std::move(observer);
}

namespace {
thread_local ScopedEntryRecorder* t_recorder = nullptr;
}  // namespace

// Recorders form a stack through previous_, so they must be destroyed on the thread that made
// them, in reverse order of creation.
ScopedEntryRecorder::ScopedEntryRecorder() : previous_(t_recorder) { t_recorder = this; }

ScopedEntryRecorder::~ScopedEntryRecorder() { t_recorder = previous_; }

std::vector<RecordedEntry> ScopedEntryRecorder::Take() { return std::exchange(entries_, {}); }

// Goes straight to Emit without a level check, since the entries passed it when first logged. A
// recorder alive on this thread records them once more.
void EmitAgain(const std::vector<RecordedEntry>& entries) {
  for (const RecordedEntry& e : entries) {
    e.logger->Emit(e.level, Msg(std::string_view(e.text), e.loc), e.args);
  }
}

void Logger::Emit(Level level, const Msg& m, std::vector<std::string> args) {
  if (t_recorder != nullptr) {
    // Must come before args is moved from below. The text is copied because Msg only views the
    // caller's string; no lock is needed, as the recorder belongs to this thread.
    t_recorder->entries_.push_back(RecordedEntry{this, level, std::string(m.text), m.loc, args});
  }
  const std::string source =
      std::string(ShortSourcePath(m.loc.file_name())) + ":" + std::to_string(m.loc.line());
  std::vector<Field> fields = PairArguments(std::move(args));
  std::lock_guard lock(*lock_);
  // The clock is read under the lock, so the order of the time stamps follows the order of the
  // lines.
  const std::string line = FormatEntry(clock_->Now(), level, source, name_, m.text, fields);
  if (out_) {
    std::string_view rest = line;
    while (!rest.empty()) {
      // A line of 10000 bytes goes out as 4096, 4096 and 1808; the lock is held throughout, so the
      // pieces stay together.
      const size_t n = std::min(rest.size(), kMaxWriteSize);
      (void)out_->Write(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  if (observer_) {
    // Runs with the shared mutex held: an observer that logs through a logger with the same mutex
    // would deadlock.
    observer_(Entry{level, name_, std::string(m.text), std::move(fields), source});
  }
}

std::string FormatPlainLine(base::TimePoint now, const std::source_location& loc,
                            std::string_view text) {
  std::string line = base::FormatLogTime(now);
  line += ' ';
  line += SourceBaseName(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += ": ";
  line += text;
  // back() is valid even for an empty text, since the time and source are already in the line.
  if (line.back() != '\n') line += '\n';
  return line;
}

void PlainWrite(const std::source_location& loc, std::string_view text) {
  PlainState& st = Plain();
  std::lock_guard lock(st.mu);
  const base::TimePoint now = st.clock->Now();
  std::string line;
  if (st.detailed) {
    line = FormatPlainLine(now, loc, text);
  } else {
    line = base::FormatLogTimeSeconds(now);
    line += ' ';
    line += text;
    if (line.back() != '\n') line += '\n';
  }
  if (st.out) (void)st.out->Write(line);
}

void SetPlainDetailed(bool detailed) {
  std::lock_guard lock(Plain().mu);
  Plain().detailed = detailed;
}

void SetPlainWriter(std::shared_ptr<Writer> out) {
  std::lock_guard lock(Plain().mu);
  Plain().out = std::move(out);
}

// The caller shares ownership, so the writer it gets stays usable after SetPlainWriter puts
// another in place.
std::shared_ptr<Writer> GetPlainWriter() {
  std::lock_guard lock(Plain().mu);
  return Plain().out;
}

}  // namespace vezevodu::logger
