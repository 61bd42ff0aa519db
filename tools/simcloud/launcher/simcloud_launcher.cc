/*
 * Runs the simulator script as a child process and talks to its HTTP control interface. Launch
 * forks the child with its standard output on a pipe and reads that pipe until a line with the
 * ready prefix arrives, whose JSON fills the endpoints. Control needs those endpoints, so it works
 * only on a Process that Launch has returned. Stop ends the child and closes the pipe; the
 * destructor calls it too, so the child's life is bound to the Process object.
 */
#include "tools/simcloud/launcher/simcloud_launcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace vezevodu::simcloud {

namespace {

constexpr std::string_view kReadyPrefix = "ready ";
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr long kControlTimeoutSeconds = 30;

// libcurl may deliver one answer in several pieces, so each is appended. Returning anything but
// the full byte count would make the transfer fail.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string Process::Port(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? "" : endpoint.substr(colon + 1);
}

base::Result<std::unique_ptr<Process>> Process::Launch(const std::string& state_dir,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::seconds timeout) {
  std::vector<std::string> argv_text = {VZ_PYTHON3, "-B", VZ_SIMCLOUD_SCRIPT, "--state-dir",
                                        state_dir};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The argument and environment arrays are finished before the fork, because building them
  // allocates memory, which the child may not do. They point into argv_text and environ, which
  // must stay unchanged until then.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The simulator stands for the cloud's services, not for this host: a FIPS host's OpenSSL
  // configuration that a test gives itself is not the simulator's.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (var.starts_with("OPENSSL_CONF=") || var.starts_with("OPENSSL_MODULES=")) continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::PosixError("pipe2", errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // The close calls below may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::PosixError("fork", err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and must leave by itself.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // From here the object owns the child and the read end, so every early return below also stops
  // the child. Our write end had to be closed first, or the read would never report end of file.
  std::unique_ptr<Process> process(new Process(pid, fds[0]));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (true) {
    const size_t nl = out.find('\n');
    if (nl != std::string::npos) {
      const std::string line = out.substr(0, nl);
      out.erase(0, nl + 1);
      // Other output before the ready line is dropped. One read may bring several lines or part of
      // one, so the buffer is searched again before more is read: "x\nready {...}\n" takes two
      // rounds and no second read.
      if (line.rfind(kReadyPrefix, 0) != 0) continue;
      try {
        const auto ready = nlohmann::json::parse(line.substr(kReadyPrefix.size()));
        process->endpoints_ = Endpoints{
            ready.at("metadata").get<std::string>(), ready.at("https").get<std::string>(),
            ready.at("control").get<std::string>(), ready.at("caFile").get<std::string>()};
      } catch (const nlohmann::json::exception& e) {
        // A missing key or a value that is not a string ends up here, just as malformed JSON does.
        return base::Errorf("simcloud's ready line is not understood: {}", e.what());
      }
      return process;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Errorf("simcloud did not print its ready line within {}s", timeout.count());
    }
    pollfd p{process->out_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return base::PosixError("poll", errno);
    // Timeout and EINTR both go round again, where the deadline check decides.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(process->out_fd_, buf, sizeof buf);
    if (n == 0) return base::Error::New("simcloud exited before it was ready");
    if (n < 0 && errno != EINTR) return base::PosixError("read", errno);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::string> Process::Control(std::string_view method, std::string_view path,
                                           std::string_view json_body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Error::New("simcloud control: curl_easy_init failed");
  const std::string url = "http://" + endpoints_.control + std::string(path);
  const std::string method_text(method);
  const std::string body(json_body);
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_owner(headers,
                                                                            curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method_text.c_str());
  // The control interface is on loopback: never through a proxy.
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kControlTimeoutSeconds);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy the posted bytes, so `body` has to live until the transfer is done. With
  // an empty body only the method is sent.
  if (!body.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  // An HTTP error status still counts as CURLE_OK here, which is why the status is checked
  // separately below.
  if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK) {
    return base::Errorf("simcloud control {} {}: {}", method, path, curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return base::Errorf("simcloud control {} {}: status {}: {}", method, path, status, answer);
  }
  return answer;
}

Process::~Process() { Stop(); }

void Process::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    int status = 0;
    // Zero means the child still runs. It is asked every 20 ms for up to 10 s, about 500 times,
    // before SIGKILL; the blocking waitpid after that reaps it, so no zombie stays behind.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Makes a second Stop, such as the destructor's, do nothing; the reaped pid may already belong
    // to another process.
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

}  // namespace vezevodu::simcloud
