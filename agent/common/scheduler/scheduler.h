// Runs jobs periodically on a constant-delay schedule aligned to whole seconds, each
// activation on a thread of its own, never two runs of one job at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/logger/logger.h"
#include "core/base/clock.h"

namespace vezevodu::scheduler {

using Job = std::function<void()>;

struct ConstantDelaySchedule;

// A constant-delay schedule of `d`, at least one second and cut down to whole seconds
// (shorter delays would make activations fall on the same second over and over). The one
// place where a delay is clamped: every schedule is made here.
ConstantDelaySchedule Every(base::Duration d);

// A schedule that activates `delay` after the previous activation, on a whole second. Made
// by Every only, so its delay is always whole seconds, one at least.
struct ConstantDelaySchedule {
  base::Duration delay;

 private:
  explicit ConstantDelaySchedule(base::Duration d) : delay(d) {}
  friend ConstantDelaySchedule Every(base::Duration d);
};

// The activation after `t`: t + delay - (the part of t below one second).
base::TimePoint NextActivation(const ConstantDelaySchedule& schedule, base::TimePoint t);

using EntryID = int;

struct EntryInfo {
  EntryID id = 0;
  base::TimePoint next{};  // the epoch until the run loop has planned the entry
  base::TimePoint prev{};  // the epoch until the entry's first activation
};

// Keeps runs of one job apart: whoever holds it runs the job.
class RunToken {
 public:
  bool TryAcquire();
  // Waits until the token is free, then takes it.
  void Acquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The one error entry that a fault in a scheduled run writes, and the line of the plain
// logger that a fault in the immediate run of RunOnceAndSchedule writes.
// The entry reads "panic, error=<fault text>, job=<job name>, type=<exception type>,
// stack=...", a line feed and the frames from the throw point outwards.
inline constexpr std::string_view kPanicMessage = "panic";
inline constexpr std::string_view kPanicErrorKey = "error";
inline constexpr std::string_view kPanicJobKey = "job";
inline constexpr std::string_view kPanicTypeKey = "type";
inline constexpr std::string_view kPanicStackKey = "stack";
inline constexpr std::string_view kImmediateRunFault =
    "error in running a job, ignoring, it will be rerun by cron ";
// Heads the immediate run's stack trace on standard error: "<head> <job> (<type>):".
inline constexpr std::string_view kImmediateRunTraceHead = "stack of the fault in job";
// At most this many bytes of stack trace go with a fault.
inline constexpr size_t kMaxStackTraceBytes = 65536;

class Scheduler {
 public:
  struct Options {
    base::Clock* clock = nullptr;         // the system clock when null
    std::shared_ptr<logger::Writer> log;  // the scheduler's error entries; none when null
  };
  explicit Scheduler(Options options);
  // Stops the run loop; jobs already started go on running.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds an entry whose job is wrapped in skip-if-still-running (with `token`, or a token
  // of its own when null) around failure recovery. A running loop plans it at once from
  // the current time; otherwise it is planned when the loop starts. Faults are logged under
  // `name`, or under the type of the callable in `job` when it is empty. Safe from any
  // thread.
  EntryID Register(ConstantDelaySchedule schedule, Job job,
                   std::shared_ptr<RunToken> token = nullptr, std::string name = {});
  // Starts the run loop on a thread of its own; no effect when it runs already.
  void Start();
  // Ends the run loop and returns once it has ended; jobs already started go on.
  void Stop();
  bool running() const;
  // The entries, in the loop's order (earliest next activation first while it runs).
  std::vector<EntryInfo> Entries() const;
  // Drops the entry with this identifier; unknown identifiers are ignored.
  void Remove(EntryID id);

 private:
  struct Entry {
    EntryID id;
    ConstantDelaySchedule schedule;
    Job job;                          // as registered
    Job wrapped;                      // inside failure recovery
    std::shared_ptr<RunToken> token;  // skip-if-still-running: held while a run works
    base::TimePoint next{};
    base::TimePoint prev{};
  };

  void Loop(std::stop_token stop);
  void WakeLoop();  // mu_ held

  base::Clock* clock_;
  std::shared_ptr<logger::Writer> log_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  EntryID last_id_ = 0;
  bool running_ = false;
  std::stop_source* wake_ = nullptr;  // the loop's current wait, while it waits
  std::mutex control_mu_;             // serialises Start and Stop
  std::jthread loop_;
};

// The process's scheduler: system clock, error entries written in the plain logger's line
// form to the plain logger's destination at the moment of the call (at start-up, the log
// file). Information entries (skipped activations) are not written at all.
std::unique_ptr<Scheduler> NewScheduler();

// Registers `job` under `schedule` and also runs it once at once on a thread of its own,
// without waiting for that run. The immediate run holds the entry's run token, so a
// scheduled activation that falls during it is skipped. A fault in it writes
// kImmediateRunFault and the fault's text through the plain logger and the stack trace
// (headed by the job's name and the fault's type) to standard error; the schedule goes on.
// `name` names the job as in Scheduler::Register. The runs hold `token`, a new one when
// null. Returns the token, which a caller can take to keep other work apart from the job's
// runs.
std::shared_ptr<RunToken> RunOnceAndSchedule(Scheduler& scheduler, ConstantDelaySchedule schedule,
                                             Job job, std::string name = {},
                                             std::shared_ptr<RunToken> token = nullptr);

// Stops the run loop and removes every entry; the scheduler can be used again afterwards.
void Clear(Scheduler& scheduler);

}  // namespace vezevodu::scheduler
