// The real plugin binary on FIPS-mode hosts, with a real FIPS provider built from Debian's
// openssl source (scripts/fips-provider.sh; ctest runs this test through it, which sets
// VZ_FIPS_PROVIDER_DIR). Each case runs in a mount namespace of its own whose /proc/sys is a
// private tmpfs, so that the kernel's FIPS flag can be set for the plugin alone (this kernel
// may not have /proc/sys/crypto at all). Root only; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "plugins/bastions/internal/plugin/tests/run_binary.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::RunBinary;
using testing::RunResult;
using testutil::ReadText;
using testutil::WriteText;

constexpr char kCookie[] = "7C3A1F5E-9B2D-4E8A-B6C1-0D4F8E2A9B37";
constexpr char kSuccessPrefix[] = "FIPS compliance check successful: ";
constexpr char kPolicyFailure[] = "installing the process TLS policy: the host is in FIPS mode (";
// How long a plugin that should have ended may serve.
constexpr char kServeLimit[] = "20";
constexpr char kKernelReason[] = "the kernel's /proc/sys/crypto/fips_enabled reads 1";
// Runs the command after "--" with the kernel's FIPS flag set to $1 ("" for no flag file),
// in a private mount namespace over a tmpfs /proc/sys.
constexpr char kWithKernelFlag[] = R"(
mount -t tmpfs -o mode=0555 vezevodu-fips-test /proc/sys
if [ -n "$1" ]; then
  mkdir /proc/sys/crypto && printf '%s\n' "$1" >/proc/sys/crypto/fips_enabled
fi
shift 2
exec "$@"
)";

std::string Text(const std::string& line) {
  static const std::regex kPrefix(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [a-z_]+\.cc:\d+: )");
  std::smatch m;
  return std::regex_search(line, m, kPrefix) ? std::string(m.suffix()) : line;
}

// What a host set-up is made of.
enum class HostConfig {
  kDebianDefault,        // Debian's own openssl.cnf: no fips provider
  kFIPS,                 // the fips and base providers, fips=yes, the module configuration
  kFIPSCorruptedMAC,     // as kFIPS, with a module configuration whose module MAC is wrong
  kFIPSNoModuleConfig,   // as kFIPS, but the included module configuration is missing
  kFIPSCorruptedModule,  // as kFIPS, with a fips.so changed after its installation
};
enum class Modules { kProvider, kEmpty };

class FIPSStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
    const char* dir = std::getenv("VZ_FIPS_PROVIDER_DIR");
    ASSERT_NE(dir, nullptr) << "run through scripts/fips-provider.sh (ctest does)";
    provider_ = dir;
    fs::create_directories(dir_ + "/empty-modules");
    fs::create_directories(dir_ + "/changed-module");
    // The plugin's temporary directory holds its socket; the host agent creates it.
    fs::create_directories("/var/lib/tovrik-cloud-agent/tmp");

    const std::string module_config = ReadText(provider_ + "/fipsmodule.cnf");
    ASSERT_NE(module_config.find("module-mac = "), std::string::npos) << module_config;
    WriteText(dir_ + "/fipsmodule-bad-mac.cnf",
              std::regex_replace(module_config, std::regex("module-mac = [0-9A-F]{2}"),
                                 "module-mac = 00"));
    // A module whose bytes differ from what its configuration's MAC covers.
    std::string module = ReadText(provider_ + "/fips.so");
    module.back() ^= 0x01;
    WriteText(dir_ + "/changed-module/fips.so", module, 0755);
  }

  // The host's openssl.cnf for `c`.
  std::string WriteHostConfig(HostConfig c) {
    const std::string path = dir_ + "/openssl.cnf";
    if (c == HostConfig::kDebianDefault) {
      fs::copy_file("/usr/lib/ssl/openssl.cnf", path, fs::copy_options::overwrite_existing);
      return path;
    }
    std::string module_config = provider_ + "/fipsmodule.cnf";
    if (c == HostConfig::kFIPSCorruptedMAC) module_config = dir_ + "/fipsmodule-bad-mac.cnf";
    if (c == HostConfig::kFIPSNoModuleConfig) module_config = dir_ + "/missing/fipsmodule.cnf";
    std::ofstream(path) << "openssl_conf = openssl_init\n"
                        << ".include " << module_config << "\n"
                        << "[openssl_init]\nproviders = provider_sect\n"
                        << "alg_section = algorithm_sect\n"
                        << "[provider_sect]\nfips = fips_sect\nbase = base_sect\n"
                        << "[base_sect]\nactivate = 1\n"
                        << "[algorithm_sect]\ndefault_properties = fips=yes\n";
    return path;
  }

  std::vector<std::string> Env(HostConfig c, Modules m, bool cookie) {
    std::string modules = m == Modules::kProvider ? provider_ : dir_ + "/empty-modules";
    if (c == HostConfig::kFIPSCorruptedModule) modules = dir_ + "/changed-module";
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_,
                                    "OPENSSL_CONF=" + WriteHostConfig(c),
                                    "OPENSSL_MODULES=" + modules};
    if (cookie) env.push_back(std::string("TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE=") + kCookie);
    return env;
  }

  std::string WriteConfig() {
    return tmp_.Write("config.yml", "logDir: " + dir_ + "/logs\njobInterval: 60s\nmapFilePath: " +
                                        dir_ + "/sessions.json\n");
  }

  // Runs `program` `args` in a mount namespace whose kernel FIPS flag is `flag`.
  RunResult RunWithKernelFlag(const std::string& flag, const std::string& program,
                              const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"--mount", "--propagation", "private", "--", "/bin/sh",
                                     "-c",      kWithKernelFlag, "sh",      flag, "--",
                                     program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunBinary("/usr/bin/unshare", argv, env, dir_);
  }

  std::string provider_;
  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FIPSStartupTest, UsableProviderServesWithIt) {
  struct Case {
    std::string name;
    std::string kernel_flag;
    HostConfig config;
    std::string want_module;  // in the success line
  };
  const std::string fips_module = "with its FIPS provider (OpenSSL FIPS Provider 3.";
  const Case kCases[] = {
      {"host configuration activates the provider", "", HostConfig::kFIPS, fips_module},
      {"kernel flag and host configuration", "1", HostConfig::kFIPS, fips_module},
      {"kernel flag 0, Debian's configuration", "0", HostConfig::kDebianDefault,
       "with its default provider (OpenSSL Default Provider 3."},
  };
  for (const Case& c : kCases) {
    fs::remove_all(dir_ + "/logs");
    const RunResult r = RunWithKernelFlag(c.kernel_flag, VZ_HOST_BINARY,
                                          {"--cookie", kCookie, "status", "shutdown", "--",
                                           VZ_PLUGIN_BINARY, "-agent-config", WriteConfig()},
                                          Env(c.config, Modules::kProvider, /*cookie=*/false));
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("status: name=\"Vezevodu\""), std::string::npos) << c.name << r.out;
    const std::vector<std::string> log = Lines(ReadText(dir_ + "/logs/bastions.log"));
    ASSERT_GE(log.size(), 3u) << c.name;
    EXPECT_TRUE(Text(log[2]).starts_with(kSuccessPrefix)) << c.name << ": " << log[2];
    EXPECT_NE(log[2].find(c.want_module), std::string::npos) << c.name << ": " << log[2];
    EXPECT_EQ(log[2].find("no FIPS provider"), std::string::npos) << c.name << ": " << log[2];
  }
}

TEST_F(FIPSStartupTest, FIPSModeWithoutAUsableProviderNeverServes) {
  struct Case {
    std::string name;
    std::string kernel_flag;
    HostConfig config;
    Modules modules;
    std::string want_reason;  // after kPolicyFailure; {config} is the host configuration
    std::string want_why;     // somewhere after the reason
  };
  const std::string activates =
      "the host's OpenSSL configuration \"{config}\" activates the fips provider";
  const std::string failed = "OpenSSL's fips provider could not be loaded and activated: ";
  const Case kCases[] = {
      {"kernel flag, no provider installed", "1", HostConfig::kDebianDefault, Modules::kEmpty,
       kKernelReason, failed + "could not load the shared library"},
      {"kernel flag, provider without a module configuration", "1", HostConfig::kDebianDefault,
       Modules::kProvider, kKernelReason, failed + "missing config data"},
      {"kernel flag, corrupted module configuration", "1", HostConfig::kFIPSCorruptedMAC,
       Modules::kProvider, kKernelReason, failed + "module integrity failure"},
      {"host configuration, corrupted module configuration", "", HostConfig::kFIPSCorruptedMAC,
       Modules::kProvider, activates, failed + "module integrity failure"},
      {"host configuration, changed module", "", HostConfig::kFIPSCorruptedModule,
       Modules::kProvider, activates, failed + "module integrity failure"},
      {"host configuration, provider not installed", "", HostConfig::kFIPS, Modules::kEmpty,
       activates, failed + "could not load the shared library"},
      {"host configuration, module configuration missing", "", HostConfig::kFIPSNoModuleConfig,
       Modules::kProvider, "the host's OpenSSL configuration \"{config}\" lists the fips provider",
       "but its section fips_sect of the fips provider is missing"},
  };

  for (const Case& c : kCases) {
    fs::remove_all(dir_ + "/logs");
    // A plugin that wrongly serves is ended after a while: the test then fails on its
    // handshake line and status instead of waiting for ever.
    const RunResult r = RunWithKernelFlag(
        c.kernel_flag, "/usr/bin/timeout",
        {"--signal=KILL", kServeLimit, VZ_PLUGIN_BINARY, "-agent-config", WriteConfig()},
        Env(c.config, c.modules, /*cookie=*/true));
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.name;  // no handshake line
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_FALSE(err.empty()) << c.name;
    std::string reason = c.want_reason;
    if (const size_t at = reason.find("{config}"); at != std::string::npos) {
      reason.replace(at, 8, dir_ + "/openssl.cnf");
    }
    EXPECT_TRUE(err.back().starts_with(kPolicyFailure + reason + "), but "))
        << c.name << ": " << err.back();
    EXPECT_NE(err.back().find(c.want_why), std::string::npos) << c.name << ": " << err.back();
    EXPECT_FALSE(fs::exists(dir_ + "/logs")) << c.name;  // ended before anything else
  }
}

}  // namespace
}  // namespace vezevodu::plugin
