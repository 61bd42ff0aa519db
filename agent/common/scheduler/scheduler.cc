#include "agent/common/scheduler/scheduler.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <source_location>

#include "agent/common/scheduler/stack_trace.h"
#include "core/base/fd.h"

namespace vezevodu::scheduler {

namespace {

// The loop's wait when it has no entries: in effect until a request arrives.
constexpr base::Duration kIdleWait = std::chrono::hours(100000);
constexpr std::string_view kUnknownFault = "unknown exception";

// The exception being handled (inside a catch block only): its text (an error's own text,
// what() of a standard exception), its type and where it was thrown.
struct Fault {
  std::string text;
  std::string type;
  std::string stack;
};

Fault CurrentFault() {
  Fault f;
  f.type = HandledExceptionTypeName();
  const void* object = nullptr;
  try {
    throw;
  } catch (const base::Error& e) {
    f.text = e.Text();
    object = &e;
  } catch (const std::exception& e) {
    f.text = e.what();
    object = dynamic_cast<const void*>(&e);
  } catch (...) {
    f.text = std::string(kUnknownFault);
  }
  f.stack = FormatStackTrace(HandledExceptionStack(object), kMaxStackTraceBytes);
  return f;
}

// The name a job is logged under: the given one, else the type of the callable it holds.
std::string JobName(std::string name, const Job& job) {
  if (!name.empty()) return name;
  int status = 0;
  char* type = abi::__cxa_demangle(job.target_type().name(), nullptr, nullptr, &status);
  name = (status == 0 && type != nullptr) ? type : job.target_type().name();
  std::free(type);
  return name;
}

void WriteError(logger::Writer* log, base::Clock* clock, std::string_view text,
                std::source_location loc = std::source_location::current()) {
  if (log != nullptr) (void)log->Write(logger::FormatPlainLine(clock->Now(), loc, text));
}

// Failure recovery: a fault in the job becomes the one "panic" error entry with the job's
// name, the fault's type and the stack where it was thrown, and the run ends normally.
Job Recover(Job job, std::string name, std::shared_ptr<logger::Writer> log, base::Clock* clock) {
  return [job = std::move(job), name = std::move(name), log = std::move(log), clock] {
    ThrowSiteRecording recording;
    try {
      job();
    } catch (...) {
      const Fault f = CurrentFault();
      WriteError(
          log.get(), clock,
          fmt::format("{}, {}={}, {}={}, {}={}, {}=...\n{}", kPanicMessage, kPanicErrorKey, f.text,
                      kPanicJobKey, name, kPanicTypeKey, f.type, kPanicStackKey, f.stack));
    }
  };
}

}  // namespace

ConstantDelaySchedule Every(base::Duration d) {
  if (d < std::chrono::seconds(1)) d = std::chrono::seconds(1);
  return ConstantDelaySchedule(std::chrono::duration_cast<std::chrono::seconds>(d));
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
                            std::shared_ptr<RunToken> token, std::string name) {
  if (!token) token = std::make_shared<RunToken>();
  name = JobName(std::move(name), job);
  std::lock_guard lock(mu_);
  Entry e{++last_id_, schedule, job, Recover(job, std::move(name), log_, clock_), std::move(token)};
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
                                             Job job, std::string name,
                                             std::shared_ptr<RunToken> token) {
  if (!token) token = std::make_shared<RunToken>();
  // Taken before the entry exists, so no scheduled activation can slip in ahead of the
  // immediate run; a new token is free, so this never waits (a given one may wait for
  // whoever holds it).
  token->Acquire();
  name = JobName(std::move(name), job);
  scheduler.Register(schedule, job, token, name);
  std::thread([job = std::move(job), name = std::move(name), token] {
    {
      ThrowSiteRecording recording;
      try {
        job();
      } catch (...) {
        const Fault f = CurrentFault();
        logger::Printf("{}{}", kImmediateRunFault, f.text);
        (void)base::WriteFully(STDERR_FILENO, fmt::format("{} {} ({}):\n{}", kImmediateRunTraceHead,
                                                          name, f.type, f.stack));
      }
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
