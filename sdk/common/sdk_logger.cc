/*
 * Sends diagnostic lines through one process-wide logger that is built from environment variables
 * on first use. GetSDKLogger reads an atomic pointer and, while it is null, runs the one-time
 * set-up, which builds a DefaultSDKLogger, stores its owner in ProcessLogger() and then publishes
 * the raw pointer. A line that passes the level check is formatted once and handed to a writer:
 * standard error, a log file, or both through TeeWriter. The test override swaps the same pointer,
 * so code that asks for the logger gets the replacement.
 */
#include "sdk/common/sdk_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/base/fd.h"
#include "core/base/text.h"

namespace vezevodu::common {

namespace {

constexpr std::string_view kVerbosePrefix = "VERBOSE ";
constexpr std::string_view kDebugPrefix = "DEBUG ";
constexpr std::string_view kInfoPrefix = "INFO ";
constexpr std::string_view kLevelSetMessage = "logger level set to: ";
constexpr int kLogFileMode = 0644;

// Levels other than 1 and 2 get the verbose prefix, since WriteLine passes its level on without a
// range check.
std::string_view PrefixFor(int level) {
  switch (level) {
    case kLogLevelInfo:
      return kInfoPrefix;
    case kLogLevelDebug:
      return kDebugPrefix;
    default:
      return kVerbosePrefix;
  }
}

// Owns the descriptor it is given and closes it on destruction, so whoever opened it must not
// close it as well.
class FileWriter : public logger::Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() override { ::close(fd_); }
  base::Error Write(std::string_view bytes) override {
    if (int err = base::WriteFully(fd_, bytes)) return base::PosixError("write", err);
    return {};
  }

 private:
  int fd_;
};

class TeeWriter : public logger::Writer {
 public:
  TeeWriter(std::shared_ptr<logger::Writer> a, std::shared_ptr<logger::Writer> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  // Both writers run before either error is looked at, so a failing first writer does not keep the
  // line from the second. When both fail, the first one's error is returned.
  base::Error Write(std::string_view bytes) override {
    base::Error ea = a_->Write(bytes);
    base::Error eb = b_->Write(bytes);
    return ea ? ea : eb;
  }

 private:
  std::shared_ptr<logger::Writer> a_, b_;
};

// Level 0 and nothing written: the logger before set-up and without ZEQ_SDK_DEBUG.
class SilentLogger : public SDKLogger {
 public:
  base::Error Log(int, std::string_view, const std::source_location&) override { return {}; }
  int LogLevel() const override { return kLogLevelNone; }
};

// Null until a logger has been published. It owns nothing: the object belongs to ProcessLogger()
// or, during a test, to the ScopedSDKLoggerForTesting.
std::atomic<SDKLogger*> g_logger{nullptr};
// The process logger, kept for the whole process: every thread may hold the pointer until
// exit. The holder is reached through this function so that it is never a write-only
// variable the compiler may drop (which would leave the logger unreferenced, a leak).
std::shared_ptr<DefaultSDKLogger>& ProcessLogger() {
  static auto* kept = new std::shared_ptr<DefaultSDKLogger>();
  return *kept;
}
std::once_flag g_init_once;

}  // namespace

SDKLogger::~SDKLogger() = default;

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // Only an unset variable gives nullopt. One that is set but empty gives an empty string, which
  // for ZEQ_SDK_DEBUG means level 1, not silence.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

DefaultSDKLogger::DefaultSDKLogger(int level, std::shared_ptr<logger::Writer> out,
                                   base::Clock& clock)
    : level_(level), out_(std::move(out)), clock_(&clock) {}

base::Error DefaultSDKLogger::Log(int level, std::string_view message,
                                  const std::source_location& loc) {
  // With level_ 2, messages of levels 1 and 2 pass and 3 is dropped. The second test is needed for
  // level 0, which the first would let through.
  if (level_ < level || level <= kLogLevelNone) return {};  // the discarding logger
  return WriteLine(level, message, loc);
}

base::Error DefaultSDKLogger::WriteLine(int level, std::string_view message,
                                        const std::source_location& loc) {
  if (!out_) return {};
  std::string line =
      fmt::format("{}{} {}:{}: {}", PrefixFor(level), base::FormatLogTime(clock_->Now()),
                  logger::SourceBaseName(loc.file_name()), loc.line(), message);
  // A message that already ends in a line feed gets no second one, so no blank line follows it.
  if (line.empty() || line.back() != '\n') line += '\n';
  return out_->Write(line);
}

int SDKLogLevelFromText(std::string_view value) {
  const std::string v = base::ToLowerASCII(value);
  if (v == "null") return kLogLevelNone;
  if (v == "i" || v == "info") return kLogLevelInfo;
  if (v == "d" || v == "debug") return kLogLevelDebug;
  if (v == "v" || v == "verbose" || v == "1") return kLogLevelVerbose;
  return kLogLevelInfo;
}

base::Result<std::shared_ptr<DefaultSDKLogger>> NewDefaultSDKLogger(
    const EnvLookup& env, std::shared_ptr<logger::Writer> err_out, base::Clock& clock) {
  const std::optional<std::string> debug = env(kSDKDebugEnv);
  if (!debug) return std::make_shared<DefaultSDKLogger>(kLogLevelNone, nullptr, clock);
  std::shared_ptr<logger::Writer> out = err_out;
  if (const std::optional<std::string> mode = env(kSDKLogOutputModeEnv)) {
    std::string file =
        env(kSDKLogFileEnv)
            .value_or(fmt::format(
                "logging_{}.log",
                std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch())
                    .count()));
    const std::string m = base::ToLowerASCII(*mode);
    const bool file_only = m == "f" || m == "file";
    const bool combine = m == "c" || m == "combine";
    if (file_only || combine) {
      // The process runs as root: a symbolic link in the file's place (planted in a directory
      // someone else can write) must not send root's appends to the file it names.
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                            kLogFileMode);
      // There is no fallback to `err_out` here; InitSDKLogger turns this error into a process
      // exit.
      if (fd < 0) return base::PosixError("open " + file, errno);
      auto fw = std::make_shared<FileWriter>(fd);
      // The explicit conversion gives the two branches a common type, which shared pointers to two
      // unrelated writer classes lack.
      out = file_only ? std::shared_ptr<logger::Writer>(fw)
                      : std::make_shared<TeeWriter>(err_out, fw);
    }
  }
  // For the value "null" the level is 0, yet the set-up line below still goes out, because
  // WriteLine skips the level check that Log makes.
  auto l = std::make_shared<DefaultSDKLogger>(SDKLogLevelFromText(*debug), out, clock);
  (void)l->WriteLine(kLogLevelInfo, fmt::format("{} {}", kLevelSetMessage, l->LogLevel()),
                     std::source_location::current());
  return l;
}

void InitSDKLogger() {
  // Threads that arrive during the set-up wait here until it is done. Nothing inside may call
  // GetSDKLogger(): the pointer is still null, so it would enter the same once flag again.
  std::call_once(g_init_once, [] {
    auto made = NewDefaultSDKLogger(ProcessEnv, logger::StderrWriter());
    if (!made.ok()) {
      DefaultSDKLogger verbose(kLogLevelVerbose, logger::StderrWriter());
      (void)verbose.WriteLine(kLogLevelVerbose, made.error().Text(),
                              std::source_location::current());
      std::exit(1);
    }
    // The owner is stored before the pointer is published, so a thread that loads the pointer
    // finds a logger that is already kept alive.
    ProcessLogger() = std::move(made).value();
    SDKLogger* expected = nullptr;
    g_logger.compare_exchange_strong(expected, ProcessLogger().get());
  });
}

SDKLogger& GetSDKLogger() {
  SDKLogger* l = g_logger.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  InitSDKLogger();
  l = g_logger.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  static SilentLogger silent;
  return silent;
}

ScopedSDKLoggerForTesting::ScopedSDKLoggerForTesting(std::shared_ptr<SDKLogger> l)
    : logger_(std::move(l)) {
  GetSDKLogger();  // make sure the process logger exists first, so it cannot replace ours
  previous_ = g_logger.exchange(logger_.get());
}

// Puts back the pointer found at construction, so nested instances must end in reverse order. The
// swap happens before logger_ is released, but a reference taken from GetSDKLogger() earlier must
// not outlive this object unless the logger has another owner.
ScopedSDKLoggerForTesting::~ScopedSDKLoggerForTesting() { g_logger.store(previous_); }

}  // namespace vezevodu::common
