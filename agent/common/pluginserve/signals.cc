#include "agent/common/pluginserve/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "core/base/fd.h"
#include "core/base/sanitizer.h"

namespace vezevodu::pluginserve {

namespace {

constexpr std::string_view kMsgInterruptIgnored = "plugin received interrupt signal, ignoring";

// Written by the SIGINT handler, read by the counting thread.
int g_interrupt_pipe[2] = {-1, -1};
// The inherited standard error, for reports written while the process dies.
int g_inherited_stderr = 2;

void OnInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_interrupt_pipe[1], &byte, 1);
  errno = saved;
}

// A handler that does nothing: unlike SIG_IGN it is reset to the default action in the
// programs the plugin executes, so they see SIGPIPE as usual.
void OnBrokenPipe(int) {}

// Once standard error is a pipe to the host, a dying process's last words would be lost
// in it: uncaught exceptions and fatal signals are reported on the inherited standard
// error instead.
void OnTerminate() {
  std::string text = "fatal error: terminate called";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += " after throwing an exception: ";
      text += ex.what();
    } catch (...) {
      text += " after throwing an exception of unknown type";
    }
  }
  text += '\n';
  base::WriteFully(g_inherited_stderr, text);
  std::abort();
}

#if !defined(VZ_ADDRESS_SANITIZER)
void OnFatalSignal(int sig) {
  // Only async-signal-safe calls here, apart from backtrace (preloaded below).
  const char* name = sigabbrev_np(sig);
  base::WriteFully(g_inherited_stderr, "fatal error: signal SIG");
  base::WriteFully(g_inherited_stderr, name ? name : "?");
  base::WriteFully(g_inherited_stderr, "\n");
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, g_inherited_stderr);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
#endif

}  // namespace

void IgnoreInterrupts(FrameworkLogger* log) {
  if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) {
    // Without the counting pipe the signal is still ignored, just not counted.
    ::signal(SIGINT, SIG_IGN);
    return;
  }
  std::thread([log] {
    int64_t count = 0;
    char byte;
    for (;;) {
      const ssize_t n = ::read(g_interrupt_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      ++count;
      log->Trace(kMsgInterruptIgnored, {{"count", count}});
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

void KeepBrokenPipesHarmless() {
  struct sigaction sa {};
  sa.sa_handler = OnBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void ReportDeathsOnInheritedStderr(int fd) {
  g_inherited_stderr = fd;
  std::set_terminate(OnTerminate);
#if !defined(VZ_ADDRESS_SANITIZER)
  void* warmup[1];
  ::backtrace(warmup, 1);  // loads the unwinder now rather than inside a signal handler
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace vezevodu::pluginserve
