#include "agent/common/scheduler/scheduler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <source_location>

#include "agent/common/base/fd.h"

namespace vezevodu::scheduler {

namespace {

// The loop's wait when it has no entries: in effect until a request arrives.
constexpr base::Duration kIdleWait = std::chrono::hours(100000);
constexpr std::string_view kUnknownFault = "unknown exception";

// The text of the exception being handled (inside a catch block only).
std::string CurrentFaultText() {
  try {
    throw;
  } catch (const base::Error& e) {
    return e.Text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(kUnknownFault);
  }
}

// The calling thread's stack trace, one frame per line, demangled where possible, at most
// kMaxStackTraceBytes long.
std::string StackTrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x1f) [0x...]": demangle the name between "(" and "+".
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      char* name = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr,
                                       nullptr, &status);
      if (status == 0 && name != nullptr) line.replace(open + 1, plus - open - 1, name);
      std::free(name);
    }
    out += line;
    out += '\n';
  }
  std::free(symbols);
  if (out.size() > kMaxStackTraceBytes) out.resize(kMaxStackTraceBytes);
  return out;
}

void WriteError(logger::Writer* log, base::Clock* clock, std::string_view text,
                std::source_location loc = std::source_location::current()) {
  if (log != nullptr) (void)log->Write(logger::FormatPlainLine(clock->Now(), loc, text));
}

// Failure recovery: a fault in the job becomes the one "panic" error entry with the stack
// trace, and the run ends normally.
Job Recover(Job job, std::shared_ptr<logger::Writer> log, base::Clock* clock) {
  return [job = std::move(job), log = std::move(log), clock] {
    try {
      job();
    } catch (...) {
      const std::string text = std::string(kPanicMessage) + ", error=" + CurrentFaultText() +
                               ", stack=...\n" + StackTrace();
      WriteError(log.get(), clock, text);
    }
  };
}

}  // namespace

ConstantDelaySchedule Every(base::Duration d) {
  if (d < std::chrono::seconds(1)) d = std::chrono::seconds(1);
  return ConstantDelaySchedule{std::chrono::duration_cast<std::chrono::seconds>(d)};
}

base::TimePoint NextActivation(const ConstantDelaySchedule& schedule, base::TimePoint t) {
  const base::Duration since_epoch = t.time_since_epoch();
  base::Duration below_second = since_epoch % std::chrono::seconds(1);
  if (below_second < base::Duration::zero()) below_second += std::chrono::seconds(1);
  return t + schedule.delay - below_second;
}

bool RunToken::TryAcquire() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void RunToken::Acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
}

void RunToken::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

Scheduler::Scheduler(Options options)
    : clock_(options.clock ? options.clock : &base::SystemClock()), log_(std::move(options.log)) {}

Scheduler::~Scheduler() { Stop(); }

EntryID Scheduler::Register(ConstantDelaySchedule schedule, Job job,
                            std::shared_ptr<RunToken> token) {
  if (!token) token = std::make_shared<RunToken>();
  schedule = Every(schedule.delay);
  std::lock_guard lock(mu_);
  Entry e{++last_id_, schedule, job, Recover(job, log_, clock_), std::move(token)};
  if (running_) {
    e.next = NextActivation(schedule, clock_->Now());
    entries_.push_back(std::move(e));
    WakeLoop();
  } else {
    entries_.push_back(std::move(e));
  }
  return last_id_;
}

void Scheduler::Start() {
  std::lock_guard control(control_mu_);
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  std::lock_guard control(control_mu_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  std::lock_guard lock(mu_);
  running_ = false;
}

bool Scheduler::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<EntryInfo> out;
  for (const Entry& e : entries_) out.push_back(EntryInfo{e.id, e.next, e.prev});
  return out;
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  if (running_) WakeLoop();
}

void Scheduler::WakeLoop() {
  if (wake_ != nullptr) wake_->request_stop();
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  const base::TimePoint start = clock_->Now();
  for (Entry& e : entries_) e.next = NextActivation(e.schedule, start);
  auto sort = [this] {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.next < b.next; });
  };
  while (!stop.stop_requested()) {
    sort();
    const base::Duration wait =
        entries_.empty() ? kIdleWait : entries_.front().next - clock_->Now();
    // A registration, a removal or a stop cuts the wait short through this source.
    std::stop_source wake;
    wake_ = &wake;
    {
      std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
      lock.unlock();
      clock_->SleepFor(wait, wake.get_token());
      lock.lock();
    }
    wake_ = nullptr;
    if (stop.stop_requested()) break;
    // Activations are planned from the time of waking, not from the planned time.
    const base::TimePoint now = clock_->Now();
    sort();
    for (Entry& e : entries_) {
      if (e.next > now) break;
      // Skip-if-still-running, decided here so that a skip is settled once the loop has
      // moved on. A skip is an information entry, which this scheduler's logger drops.
      if (e.token->TryAcquire()) {
        std::thread([job = e.wrapped, token = e.token] {
          job();
          token->Release();
        }).detach();
      }
      e.prev = e.next;
      e.next = NextActivation(e.schedule, now);
    }
  }
}

std::unique_ptr<Scheduler> NewScheduler() {
  return std::make_unique<Scheduler>(
      Scheduler::Options{&base::SystemClock(), logger::GetPlainWriter()});
}

std::shared_ptr<RunToken> RunOnceAndSchedule(Scheduler& scheduler, ConstantDelaySchedule schedule,
                                             Job job) {
  auto token = std::make_shared<RunToken>();
  // Taken before the entry exists, so no scheduled activation can slip in ahead of the
  // immediate run; the new token is free, so this never waits.
  token->Acquire();
  scheduler.Register(schedule, job, token);
  std::thread([job = std::move(job), token] {
    try {
      job();
    } catch (...) {
      logger::Printf("{}{}", kImmediateRunFault, CurrentFaultText());
      base::WriteFully(STDERR_FILENO, StackTrace());
    }
    token->Release();
  }).detach();
  return token;
}

void Clear(Scheduler& scheduler) {
  scheduler.Stop();
  for (const EntryInfo& e : scheduler.Entries()) scheduler.Remove(e.id);
}

}  // namespace vezevodu::scheduler
