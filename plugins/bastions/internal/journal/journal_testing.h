// Test seams of the rewrite journal: hooks that run inside an in-place update, so that tests
// can change the file from outside, stop the process, or make the rewrite fail.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/common/base/error.h"

namespace vezevodu::journal {

struct UpdateTestHooks {
  // Runs once the new content is durable in "_temp", just before the file is checked for
  // changes by other programs (and then rewritten).
  std::function<void(const std::string& path)> before_recheck;
  // Runs in the middle of rewriting the file, after the first half of the new content
  // has been written over it. An error makes the rewrite fail at that point.
  std::function<base::Error(const std::string& path)> mid_rewrite;
};

// While alive, the in-place updates run `hooks`.
class ScopedUpdateTestHooks {
 public:
  explicit ScopedUpdateTestHooks(UpdateTestHooks hooks);
  ~ScopedUpdateTestHooks();
  ScopedUpdateTestHooks(const ScopedUpdateTestHooks&) = delete;
  ScopedUpdateTestHooks& operator=(const ScopedUpdateTestHooks&) = delete;

 private:
  UpdateTestHooks hooks_;
  const UpdateTestHooks* previous_;
};

// What the journal writes into P_temp for an update of P from `before` to `next`: `next`
// and the trailer that proves it (journal.h). Tests plant it to stand for an interrupted
// update without stopping a process.
std::string JournalTempContent(std::string_view next, std::string_view before);

}  // namespace vezevodu::journal
