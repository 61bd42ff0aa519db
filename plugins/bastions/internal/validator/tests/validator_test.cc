/*
 * The tests write an sshd configuration into a temporary directory, run the validator on it and
 * compare the result and the captured log entries with what is expected. The fixture redirects the
 * host paths to that directory and puts a fake systemctl in front of the real one, so neither the
 * machine's own configuration nor its daemon plays a part. Two table-driven tests cover the
 * parsing rules and the split between outright failures and refused grants. The remaining ones
 * look at log fields, quote handling and the daemon check, where the fake service state must be
 * written before ValidateSSHDHelper is called.
 */
#include "plugins/bastions/internal/validator/validator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/osinfo/osinfo.h"
#include "core/base/host_paths.h"
#include "plugins/bastions/internal/helper/fields.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::validator {
namespace {

using testutil::TempDir;
using testutil::WriteText;

// What the key files are when no line sets them.
constexpr char kDefaultFiles[] = ".ssh/authorized_keys .ssh/authorized_keys2";

// A configuration file and what its validation gives.
struct Case {
  // Printed with a failed expectation, since the rows share the same few assertions.
  std::string name;
  std::string config;
  // Compared, like deny and keys_file, only when error is empty; rows that expect an error leave
  // the three blank.
  std::set<int64_t> ports;
  std::set<std::string> deny;
  std::string keys_file;
  std::string error;   // empty: valid
  // Checked on its own, so a valid row can ask for a message too: "Port 0" passes with the default
  // port 22 but must log the invalid value.
  std::string logged;  // a message that must have been logged
};

// Rows worth tracing: "Port 70000" is kept because the parser drops values below 1 and sets no
// upper bound. "#Port 2200" yields the first field "#port" and "port=2200" is a single field, so
// neither equals the keyword "port" and the default 22 applies. "Port 22 # ssh" has the three
// values "22", "#" and "ssh", hence "invalid length".
const std::vector<Case>& Cases() {
  // Some literals are cut in two on purpose: a hex escape takes in all the hex digits that follow,
  // so "\xA0" must end its literal before "2222", and "\x80" before "b". The bytes C2 A0, E3 80 80
  // and C2 85 are the UTF-8 forms of a no-break space, an ideographic space and a next-line
  // character, which must separate fields just as a blank does.
  static const std::vector<Case> kCases = {
      {"no examined keyword",
       "UsePAM yes\nX11Forwarding no\n",
       {22},
       {},
       kDefaultFiles,
       "",
       "Ports unspecified, defaulting to 22"},
      {"two ports", "Port 22\nPort 2222\n", {22, 2222}, {}, kDefaultFiles, "", ""},
      {"port 0 alone", "Port 0\n", {22}, {}, kDefaultFiles, "", "Invalid port value set"},
      {"negative port ignored",
       "Port -5\nPort 2200\n",
       {2200},
       {},
       kDefaultFiles,
       "",
       "Invalid port value set"},
      {"port above 65535 kept", "Port 70000\n", {70000}, {}, kDefaultFiles, "", ""},
      {"signed port", "Port +2022\n", {2022}, {}, kDefaultFiles, "", ""},
      {"port by name",
       "Port ssh\n",
       {},
       {},
       "",
       "parsing \"ssh\": invalid syntax",
       "parsing \"ssh\": invalid syntax"},
      {"port beyond 64 bits",
       "Port 99999999999999999999\n",
       {},
       {},
       "",
       "parsing \"99999999999999999999\": value out of range",
       ""},
      {"port without value",
       "Port\n",
       {},
       {},
       "",
       "port has no value",
       "Error obtaining Port value"},
      {"two keys files",
       "AuthorizedKeysFile .ssh/authorized_keys .ssh/authorized_keys2\n",
       {22},
       {},
       ".ssh/authorized_keys .ssh/authorized_keys2",
       "",
       ""},
      {"keys file keeps its case",
       "AuthorizedKeysFile %h/.ssh/Keys\n",
       {22},
       {},
       "%h/.ssh/Keys",
       "",
       ""},
      {"first keys file wins",
       "AuthorizedKeysFile a\nAuthorizedKeysFile \"b\"\n",
       {22},
       {},
       "a",
       "",
       ""},
      {"pubkey no",
       "PubkeyAuthentication no\n",
       {},
       {},
       "",
       "no for key pubkeyauthentication is not allowed",
       "Error validating PubkeyAuthentication value"},
      {"pubkey yes", "PubkeyAuthentication yes\n", {22}, {}, kDefaultFiles, "", ""},
      {"password no", "PasswordAuthentication no\n", {22}, {}, kDefaultFiles, "", ""},
      {"password yes", "PasswordAuthentication yes\n", {22}, {}, kDefaultFiles, "", ""},
      {"password without-password",
       "PasswordAuthentication without-password\n",
       {},
       {},
       "",
       "without-password for key passwordauthentication is not allowed",
       "Error validating PasswordAuthentication value"},
      {"listen any", "ListenAddress 0.0.0.0\n", {22}, {}, kDefaultFiles, "", ""},
      {"listen one address",
       "ListenAddress 10.0.0.5\n",
       {},
       {},
       "",
       "10.0.0.5 for key listenaddress is not allowed",
       "Error validating ListenAddress value"},
      {"listen ipv6",
       "ListenAddress ::\n",
       {},
       {},
       "",
       ":: for key listenaddress is not allowed",
       ""},
      {"listen with port",
       "ListenAddress 0.0.0.0:22\n",
       {},
       {},
       "",
       "0.0.0.0:22 for key listenaddress is not allowed",
       ""},
      {"address family inet6",
       "AddressFamily inet6\n",
       {},
       {},
       "",
       "inet6 for key addressfamily is not allowed",
       "Error validating AddressFamily value"},
      {"address family any", "AddressFamily any\n", {22}, {}, kDefaultFiles, "", ""},
      {"address family any inet", "AddressFamily any inet\n", {22}, {}, kDefaultFiles, "", ""},
      {"deny users",
       "DenyUsers Alice \"bob\"\nDenyUsers carol\n",
       {22},
       {"alice", "bob", "carol"},
       kDefaultFiles,
       "",
       "Fields"},
      {"deny users without value",
       "DenyUsers\n",
       {},
       {},
       "",
       "denyusers has no value",
       "Error obtaining DenyUsers value"},
      {"comment and key=value ignored", "#Port 2200\nport=2200\n", {22}, {}, kDefaultFiles, "", ""},
      {"trailing comment counts as values",
       "Port 22 # ssh\n",
       {},
       {},
       "",
       "invalid length",
       "Unexpected length for value"},
      {"white space of all kinds",
       "\t Port\t2222 \r\n\v\f\n  \n",
       {2222},
       {},
       kDefaultFiles,
       "",
       ""},
      {"deny users lower-cased beyond ASCII",
       "DenyUsers \xC3\x89VE \xD0\x98\xD0\x92\xD0\x90\xD0\x9D\n",
       {22},
       {"\xC3\xA9ve", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD"},
       kDefaultFiles,
       "",
       ""},
      {"unicode white space separates fields",
       "Port\xC2\xA0"
       "2222\nDenyUsers a\xE3\x80\x80"
       "b\xC2\x85\n",
       {2222},
       {"a", "b"},
       kDefaultFiles,
       "",
       ""},
      {"match blocks read as global",
       "Match User x\n  Port 2022\n",
       {2022},
       {},
       kDefaultFiles,
       "",
       ""},
      {"first failure ends the parse",
       "Port x\nPubkeyAuthentication no\n",
       {},
       {},
       "",
       "parsing \"x\": invalid syntax",
       ""},
      {"empty content",
       "",
       {},
       {},
       "",
       "empty SSHD config file content",
       "empty SSHD config file content"},
      {"only a line feed", "\n", {22}, {}, kDefaultFiles, "", ""},
  };
  return kCases;
}

// Gives each test its own directory, host paths and PATH. The daemon state has no default here: a
// test that calls ValidateSSHDHelper must call Daemon first, or the systemctl found further along
// PATH would answer.
class ValidatorTest : public ::testing::Test {
 protected:
  // The paths are filled in before the scoped override is built from them. The os-release file is
  // written before osinfo is reset, so that a lookup after the reset finds the Ubuntu release
  // given here.
  ValidatorTest() {
    ::mkdir((dir_ / "bin").c_str(), 0755);
    paths_.sshd_config = dir_ / "sshd_config";
    paths_.os_release = dir_ / "os-release";
    paths_.centos_release = dir_ / "centos-release";
    WriteText(paths_.os_release, "NAME=\"Ubuntu\"\nVERSION=\"22.04\"\n");
    scoped_ = std::make_unique<base::ScopedHostPathsForTesting>(paths_);
    osinfo::ResetForTesting();
  }
  ~ValidatorTest() override { osinfo::ResetForTesting(); }
  // A fake systemctl that reports sshd in the given state.
  void Daemon(bool running) {
    // Mode 0755 makes the script executable. The stopped variant prints "inactive" and exits with
    // 3, as systemctl is-active does for a unit that is not active.
    WriteText(dir_ / "bin/systemctl",
              running ? "#!/bin/sh\necho active\n" : "#!/bin/sh\necho inactive\nexit 3\n", 0755);
  }

  // Must stay the first member: path_ uses it in its initializer, and since members are destroyed
  // in reverse order the directory outlives everything that points into it.
  TempDir dir_;
  // The fake bin directory goes in front, so its systemctl is found before the system's, while the
  // other programs stay reachable. The directory itself is created later, in the constructor body,
  // which is early enough because the lookup happens when a command is run.
  testutil::ScopedEnv path_{"PATH", (dir_ / "bin") + ":" + std::getenv("PATH")};
  base::HostPaths paths_;
  // A pointer, because the override can be built only after the constructor body has filled
  // paths_.
  std::unique_ptr<base::ScopedHostPathsForTesting> scoped_;
};

TEST_F(ValidatorTest, ConfigurationTable) {
  for (const Case& c : Cases()) {
    WriteText(paths_.sshd_config, c.config);
    // A new capture for each row, so that a message logged by an earlier row cannot satisfy this
    // one.
    pluginlogger::ScopedCapture cap;
    base::Result<SSHDConfig> r = ValidateSSHDConfig();
    // Of the rows with an error, the one with empty content fails outright and is read from
    // r.error(). The others have no AuthorizedKeysFile line, so their key files are known and the
    // error arrives as the grant refusal of a successful result.
    if (!c.error.empty()) {
      // A refused setting only refuses grants; the failure is the same.
      EXPECT_EQ((r.ok() ? r->grant_refusal : r.error()).Text(), c.error) << c.name;
      EXPECT_TRUE(cap.Has("Error parsing SSHD Config File")) << c.name;
    } else {
      // An assertion rather than an expectation, because the lines below dereference the result.
      // It leaves the whole test, so the rows after a failing one are not run.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_FALSE(r->grant_refusal) << c.name << ": " << r->grant_refusal.Text();
      EXPECT_EQ(r->ports, c.ports) << c.name;
      EXPECT_EQ(r->deny_users, c.deny) << c.name;
      EXPECT_EQ(r->authorized_keys_file.Text(), c.keys_file) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(cap.Has(c.logged)) << c.name << " should log " << c.logged;
    }
  }
}

// "Port 0" is logged and skipped without ending the parse, so the second line is still reached.
// There "yes" and "no" are both allowed words, and the line fails on its count of two.
TEST_F(ValidatorTest, LogEntriesCarryTheirKeys) {
  WriteText(paths_.sshd_config, "Port 0\nPasswordAuthentication yes no\n");
  pluginlogger::ScopedCapture cap;
  base::Result<SSHDConfig> r = ValidateSSHDConfig();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Compares the error itself and not its text, so the one from ErrInvalidLength has to come
  // through Apply and parseSSHDConfigFile without being wrapped.
  EXPECT_EQ(r->grant_refusal, ErrInvalidLength());
  EXPECT_EQ(*cap.With("Invalid port value set")[0].Find("port"), "0");
  auto length = cap.With("Unexpected length for value");
  ASSERT_EQ(length.size(), 1u);
  EXPECT_EQ(*length[0].Find("key"), "passwordauthentication");
  // The length is logged as a number but looked up as text.
  EXPECT_EQ(*length[0].Find("length"), "2");
  EXPECT_EQ(*cap.With("Error parsing SSHD Config File")[0].Find("error"), "invalid length");

  WriteText(paths_.sshd_config, "UsePAM yes\n");
  // Drops the first run's entries, so that the count of one below speaks for the second run alone.
  cap.clear();
  ASSERT_TRUE(ValidateSSHDConfig().ok());
  auto defaulted = cap.With("Authorized Keys file unspecified, defaulting to ");
  ASSERT_EQ(defaulted.size(), 1u);
  EXPECT_EQ(*defaulted[0].Find("authorizedkeysfile"), kDefaultFiles);
}

// Calls the helper directly. The first field is the keyword and is left out of the returned
// values. All three quotes of "Al"ice" go, the inner one included, and the values come back
// lower-cased.
TEST_F(ValidatorTest, FieldsAreLoggedAndQuotesRemoved) {
  pluginlogger::ScopedCapture cap;
  base::Result<std::vector<std::string>> values =
      helper::VerifyFieldHelper({"denyusers", "\"Al\"ice\"", "BOB"}, {});
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(*values, (std::vector<std::string>{"alice", "bob"}));
  auto logged = cap.With("Fields");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("Key"), "denyusers");
  EXPECT_EQ(*logged[0].Find("Value"), "[alice bob]");
  // A value outside the allowed ones is returned, not logged here.
  cap.clear();
  // "any" passes and "inet6" does not; the error names the offending value, not the whole line.
  EXPECT_EQ(
      helper::VerifyFieldHelper({"addressfamily", "any", "inet6"}, {"any", "inet"}).error().Text(),
      "inet6 for key addressfamily is not allowed");
  EXPECT_TRUE(cap.entries().empty());
}

// A stopped daemon refuses grants, but its key files are still read: a key left in them
// would let its holder in once the daemon starts again, so removals need them.
TEST_F(ValidatorTest, AStoppedDaemonRefusesGrantsButItsKeyFilesAreRead) {
  Daemon(false);
  WriteText(paths_.sshd_config, "Port 2222\nAuthorizedKeysFile /etc/ssh/keys/%u\n");
  pluginlogger::ScopedCapture cap;
  base::Result<SSHDConfig> r = ValidateSSHDHelper();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->grant_refusal.Text(), "SSHD Server is not running, failed validation");
  EXPECT_EQ(r->authorized_keys_file.Text(), "/etc/ssh/keys/%u");
  // The file sets port 2222, so an empty set shows that the helper cleared what had been parsed.
  EXPECT_TRUE(r->ports.empty());
  EXPECT_TRUE(cap.Has("SSHD Server is not running, failed validation"));
  EXPECT_TRUE(cap.Has("Checking whether the SSHD service is running"));
  // Without the file the key files are not known: that is the failure.
  ::unlink(paths_.sshd_config.c_str());
  cap.clear();
  EXPECT_EQ(ValidateSSHDHelper().error().Text(), "file is not found");
  // The daemon check comes before the file is read, so its message is logged even though the call
  // then fails with the file's error.
  EXPECT_TRUE(cap.Has("SSHD Server is not running, failed validation"));
  // Without the helper there is no daemon check, and the missing file gives the same error.
  EXPECT_EQ(ValidateSSHDConfig().error().Text(), "file is not found");
}

// A setting that only a grant needs refuses grants and keeps the key files known; only a
// configuration whose key files cannot be known fails.
TEST_F(ValidatorTest, RefusedSettingsRefuseGrantsOnly) {
  struct Refusal {
    std::string config;
    std::string refusal;  // empty: the validation fails with `error`
    std::string files;
    std::string error;
  };
  // The refused setting stands before the key files line in one row and after it in another: the
  // place where the parse stops must not matter. With "ListenAddress ::" and an empty
  // AuthorizedKeysFile both readings fail, and the key files error wins. The text of a Match block
  // carries its line number, 2 for the block that follows "Port ssh".
  const Refusal kCases[] = {
      {"ListenAddress 10.0.0.5\nAuthorizedKeysFile /k/%u\n",
       "10.0.0.5 for key listenaddress is not allowed", "/k/%u", ""},
      {"AuthorizedKeysFile /k/%u\nAddressFamily inet6\n",
       "inet6 for key addressfamily is not allowed", "/k/%u", ""},
      {"PubkeyAuthentication no\n", "no for key pubkeyauthentication is not allowed",
       std::string(kDefaultFiles), ""},
      {"Port ssh\nMatch User victim\n  AuthorizedKeysFile /run/v\n",
       "parsing \"ssh\": invalid syntax",
       std::string(kDefaultFiles) + "; Match User victim (line 2): /run/v", ""},
      {"", "", "", "empty SSHD config file content"},
      {"ListenAddress ::\nAuthorizedKeysFile\n", "", "", "authorizedkeysfile has no value"},
      {"AuthorizedKeysFile \"/k/%u\n", "", "", "authorizedkeysfile has an unterminated quote"},
      {"AuthorizedKeysFile /a \"\"\n", "", "", "authorizedkeysfile has an empty value"},
  };
  for (const Refusal& c : kCases) {
    WriteText(paths_.sshd_config, c.config);
    pluginlogger::ScopedCapture cap;
    base::Result<SSHDConfig> r = ValidateSSHDConfig();
    // Holds for both kinds of row, since outright failures and refusals are logged with the same
    // message.
    EXPECT_TRUE(cap.Has("Error parsing SSHD Config File")) << c.config;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.config;
      // A failed result has no value to look into.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.config << ": " << r.error().Text();
    EXPECT_EQ(r->grant_refusal.Text(), c.refusal) << c.config;
    EXPECT_EQ(r->authorized_keys_file.Text(), c.files) << c.config;
  }
}

TEST_F(ValidatorTest, ARunningDaemonGetsItsConfigurationValidated) {
  Daemon(true);
  WriteText(paths_.sshd_config, "Port 2222\nPubkeyAuthentication yes\n");
  base::Result<SSHDConfig> r = ValidateSSHDHelper();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ports, (std::set<int64_t>{2222}));
  // The file is rewritten between two calls in the same test, so the second result also shows that
  // each call reads it afresh.
  WriteText(paths_.sshd_config, "PubkeyAuthentication no\n");
  pluginlogger::ScopedCapture cap;
  r = ValidateSSHDHelper();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->grant_refusal.Text(), "no for key pubkeyauthentication is not allowed");
  // The helper logs the failure's text as the message.
  EXPECT_TRUE(cap.Has("no for key pubkeyauthentication is not allowed"));
}

}  // namespace
}  // namespace vezevodu::validator
