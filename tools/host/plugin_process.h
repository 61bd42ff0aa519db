// The plugin as the host runs it: the process with its standard output on a pipe to us,
// its environment, its handshake line and its forwarded stdio stream.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/proto/grpc_stdio.grpc.pb.h"
#include "core/base/error.h"
#include "tools/host/host.h"

namespace vezevodu::host {

class PluginProcess {
 public:
  // Starts the plugin with its standard output on a pipe to us.
  base::Error Spawn(const Options& o, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::PosixError("pipe", errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (!o.plugin_stderr.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, o.plugin_stderr.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> argv;
    for (const std::string& a : o.plugin_argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const bool has_slash = o.plugin_argv[0].find('/') != std::string::npos;
    const int rc = has_slash ? posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data())
                             : posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return base::PosixError("starting " + o.plugin_argv[0], rc);
    }
    stdout_fd_ = fds[0];
    reaper_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      exited_ = true;
      status_ = status;
      cv_.notify_all();
    });
    return {};
  }

  ~PluginProcess() {
    if (reaper_.joinable()) {
      Kill();
      reaper_.join();
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  int stdout_fd() const { return stdout_fd_; }
  pid_t pid() const { return pid_; }

  bool WaitExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return exited_; });
  }
  bool exited() {
    std::lock_guard lock(mu_);
    return exited_;
  }
  void Kill() {
    if (!exited()) ::kill(pid_, SIGKILL);
  }
  // "status=N" or "signal=SIGNAME".
  std::string ExitText() {
    std::lock_guard lock(mu_);
    if (!exited_) return "running";
    if (WIFEXITED(status_)) return "status=" + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) {
      const char* name = sigabbrev_np(WTERMSIG(status_));
      return std::string("signal=SIG") + (name ? name : std::to_string(WTERMSIG(status_)));
    }
    return "status=unknown";
  }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::thread reaper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  int status_ = 0;
};

// Our environment for the plugin, with the cookie, protocol versions and client certificate
// and the variables the options set or remove.
std::vector<std::string> PluginEnvironment(const Options& o, const std::string& client_cert);

// Reads one line from the plugin's standard output within the time limit. nullopt with
// `eof` set when the plugin closed its output first.
std::optional<std::string> ReadHandshakeLine(int fd, std::chrono::milliseconds limit, bool* eof);

class StdioForwarder {
 public:
  void Start(std::shared_ptr<grpc::Channel> channel) {
    stub_ = ::plugin::GRPCStdio::NewStub(channel);
    thread_ = std::thread([this] {
      auto reader = stub_->StreamStdio(&ctx_, google::protobuf::Empty());
      ::plugin::StdioData data;
      while (reader->Read(&data)) {
        const bool is_out = data.channel() == ::plugin::StdioData::STDOUT;
        Forward(is_out, data.data());
        std::lock_guard lock(mu_);
        (is_out ? out_ : err_) += data.data();
        cv_.notify_all();
      }
      (void)reader->Finish();
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    thread_.join();
  }
  bool Await(bool is_out, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return (is_out ? out_ : err_).find(text) != std::string::npos; });
  }

 private:
  std::unique_ptr<::plugin::GRPCStdio::Stub> stub_;
  grpc::ClientContext ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
};

}  // namespace vezevodu::host
