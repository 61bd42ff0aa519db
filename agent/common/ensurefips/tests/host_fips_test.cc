/*
 * Checks how the host's FIPS state is read and how it becomes the OpenSSL configuration of this
 * process. The reading tests write a kernel flag file and an openssl.cnf into a temporary
 * directory and compare the settings, or the error, that ReadHostFIPSSettings returns. The writing
 * tests pass such settings to ProcessConfigText and have OpenSSL parse the text again, so they
 * compare what OpenSSL would see and not how it is spelled. The templates hold {dir}, which must
 * be filled in before OpenSSL reads a file.
 */
#include "agent/common/ensurefips/host_fips.h"

#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <stdlib.h>

#include <map>

#include "agent/common/ensurefips/tls_policy.h"
#include "core/base/text.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::ensurefips {
namespace {

// The flag is one digit, 0 or 1, with at most one newline after it. Anything else, even an empty
// text or a leading space, is an error and not "off", so an unreadable state cannot pass for a
// host without FIPS.
TEST(KernelFIPSFlagTest, Texts) {
  struct Case {
    std::string_view text;
    bool want_on;
    std::string_view want_error;
  };
  const Case kCases[] = {
      {"1\n", true, ""},
      {"1", true, ""},
      {"0\n", false, ""},
      {"", false, "unexpected content \"\""},
      {"2\n", false, "unexpected content \"2\\n\""},
      {"1\n\n", false, "unexpected content \"1\\n\\n\""},
      {" 1", false, "unexpected content \" 1\""},
  };
  for (const Case& c : kCases) {
    base::Result<bool> on = ParseKernelFIPSFlag(c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(on.ok()) << base::Quote(c.text);
      // The message quotes the content with its newlines escaped: the text 2 and a newline appears
      // as "2\n" on one line.
      EXPECT_EQ(on.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(on.ok()) << base::Quote(c.text) << ": " << on.error().Text();
    EXPECT_EQ(*on, c.want_on) << base::Quote(c.text);
  }
}

// What `openssl fipsinstall` writes, less the MACs' real values.
constexpr std::string_view kModuleConfig = R"([fips_sect]
activate = 1
conditional-errors = 1
security-checks = 1
module-mac = 00:11:22
install-version = 1
install-mac = 33:44:55
install-status = INSTALL_SELF_TEST_KATS_RUN
)";

// How FIPS hosts set up their configuration: the module configuration included, the fips
// and base providers activated.
constexpr std::string_view kFIPSHostConfig = R"(config_diagnostics = 1
openssl_conf = openssl_init
.include {dir}/fipsmodule.cnf

[openssl_init]
providers = provider_sect
alg_section = algorithm_sect

[provider_sect]
fips = fips_sect
base = base_sect

[base_sect]
activate = 1

[algorithm_sect]
default_properties = fips=yes
)";

// Debian's own configuration, as shipped: the default provider, activation commented out.
constexpr std::string_view kDebianConfig = R"(openssl_conf = openssl_init

[openssl_init]
providers = provider_sect
ssl_conf = ssl_sect

[provider_sect]
default = default_sect

[default_sect]
# activate = 1

[ssl_sect]
system_default = system_default_sect

[system_default_sect]
CipherString = DEFAULT:@SECLEVEL=2
)";

// Replaces each {dir} by the directory: with /tmp/a, "{dir}/fipsmodule.cnf" becomes
// "/tmp/a/fipsmodule.cnf".
std::string Fill(std::string_view tmpl, const std::string& dir) {
  std::string out(tmpl);
  // The search starts from the beginning again after each replacement, so dir must not itself
  // contain {dir}, or the loop would not end. 5 is the placeholder's length.
  for (size_t at; (at = out.find("{dir}")) != std::string::npos;) out.replace(at, 5, dir);
  return out;
}

// FIPS mode is expected in three situations: the kernel flag reads 1, the configuration activates
// the fips provider, or it lists that provider but the section it points to is missing. A listed
// provider whose section exists without an activate command does not count.
TEST(ReadHostFIPSSettingsTest, KernelFlagAndConfiguration) {
  struct Case {
    std::string name;
    std::string kernel_flag;  // "" for no flag file
    std::string config;       // "" for no configuration file
    // When false, the .include in kFIPSHostConfig has no target. Reading still succeeds, but
    // fips_sect is then undefined.
    bool with_module_config = true;
    // Expected.
    bool exists;
    // The section that the providers list gives for fips, found by the entry's name, by a numbered
    // name such as 1.fips, or by identity = fips inside the section. Empty when the configuration
    // in force lists no such provider.
    std::string fips_section;
    bool section_exists;
    // Also expected for the numbered entry, whose section says activate = 0: the presence of the
    // command counts here, not its value.
    bool activated;
    bool fips_mode;
    // Empty outside FIPS mode. When flag and configuration both ask for FIPS mode, the kernel flag
    // is the one named.
    std::string reason;  // {config} stands for the configuration's path
  };
  const std::string kNoFIPS = "";
  // The case "providers section not loaded" has a full provider list but no openssl_conf line
  // leading to it, so OpenSSL would ignore the list and the reader must too.
  const std::vector<Case> kCases = {
      {"no configuration, no flag", "", "", true, false, "", false, false, false, ""},
      {"kernel flag 0", "0\n", std::string(kDebianConfig), true, true, "", false, false, false, ""},
      {"kernel flag 1 alone", "1\n", "", true, false, "", false, false, true,
       "the kernel's /proc/sys/crypto/fips_enabled reads 1"},
      {"Debian's default", "", std::string(kDebianConfig), true, true, "", false, false, false, ""},
      {"FIPS host", "", std::string(kFIPSHostConfig), true, true, "fips_sect", true, true, true,
       "the host's OpenSSL configuration \"{config}\" activates the fips provider"},
      {"FIPS host, kernel flag 1 too", "1\n", std::string(kFIPSHostConfig), true, true, "fips_sect",
       true, true, true, "the kernel's /proc/sys/crypto/fips_enabled reads 1"},
      {"fips listed, module configuration missing", "", std::string(kFIPSHostConfig), false, true,
       "fips_sect", false, false, true,
       "the host's OpenSSL configuration \"{config}\" lists the fips provider"},
      {"fips listed, not activated", "",
       "openssl_conf = init\n[init]\nproviders = provs\n[provs]\nfips = fips_off\n"
       "[fips_off]\nmodule-mac = 00\n",
       true, true, "fips_off", true, false, false, ""},
      {"fips by identity", "",
       "openssl_conf = init\n[init]\nproviders = provs\n[provs]\nvalidated = v_sect\n"
       "[v_sect]\nidentity = fips\nactivate = 1\n",
       true, true, "v_sect", true, true, true,
       "the host's OpenSSL configuration \"{config}\" activates the fips provider"},
      {"fips under a numbered name", "",
       "openssl_conf = init\n[init]\nproviders = provs\n[provs]\n1.fips = f\n[f]\nactivate = 0\n",
       true, true, "f", true, true, true,
       "the host's OpenSSL configuration \"{config}\" activates the fips provider"},
      {"providers section not loaded", "",
       "[provider_sect]\nfips = fips_sect\n[fips_sect]\nactivate = 1\n", true, true, "", false,
       false, false, ""},
      {"another provider activated", "",
       "openssl_conf = init\n[init]\nproviders = provs\n[provs]\nlegacy = l\n[l]\nactivate = 1\n",
       true, true, "", false, false, false, ""},
  };
  for (const Case& c : kCases) {
    testutil::TempDir files;
    // Both paths lie in the temporary directory, so the machine's own flag and configuration
    // cannot change the results.
    HostFIPSPaths paths{files / "fips_enabled", files / "openssl.cnf"};
    // An empty text means that the file is not written at all; a missing file must read as "not
    // set" and not as an error.
    if (!c.kernel_flag.empty()) files.Write("fips_enabled", c.kernel_flag);
    if (!c.config.empty()) files.Write("openssl.cnf", Fill(c.config, files.path()));
    if (c.with_module_config) files.Write("fipsmodule.cnf", std::string(kModuleConfig));
    base::Result<HostFIPSSettings> s = ReadHostFIPSSettings(paths);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->kernel_fips, c.kernel_flag == "1\n") << c.name;
    // The path is reported even when no file exists there.
    EXPECT_EQ(s->openssl_config, paths.openssl_config) << c.name;
    EXPECT_EQ(s->openssl_config_exists, c.exists) << c.name;
    EXPECT_EQ(s->fips_section, c.fips_section) << c.name;
    EXPECT_EQ(s->fips_section_exists, c.section_exists) << c.name;
    EXPECT_EQ(s->fips_activated, c.activated) << c.name;
    EXPECT_EQ(s->FIPSMode(), c.fips_mode) << c.name;
    std::string reason = c.reason;
    // The path is known only at run time, so it is put in here; 8 is the length of {config}. Cases
    // without the placeholder keep their text.
    if (const size_t at = reason.find("{config}"); at != std::string::npos) {
      reason.replace(at, 8, paths.openssl_config);
    }
    EXPECT_EQ(s->Reason(), reason) << c.name;
  }
}

// A missing file is fine, but one that exists and cannot be understood must stop the reading:
// treating it as "no FIPS" could hide that the host asks for it.
TEST(ReadHostFIPSSettingsTest, WhatCannotBeReadIsAnError) {
  struct Case {
    std::string name;
    std::string kernel_flag;
    std::string config;
    // Only the start is compared, since OpenSSL's own wording of the reason follows the line
    // number.
    std::string want_prefix;
  };
  const std::vector<Case> kCases = {
      {"flag of another form", "enabled\n", "",
       "reading the kernel's FIPS flag: {dir}/fips_enabled: unexpected content \"enabled\\n\""},
      {"configuration that does not parse", "", "openssl_conf = init\n[init\n",
       "reading the host's OpenSSL configuration \"{dir}/openssl.cnf\" (line 2): "},
      {"configuration naming a missing variable", "", "a = $nowhere::x\n",
       "reading the host's OpenSSL configuration \"{dir}/openssl.cnf\" (line 1): "},
  };
  for (const Case& c : kCases) {
    testutil::TempDir files;
    if (!c.kernel_flag.empty()) files.Write("fips_enabled", c.kernel_flag);
    if (!c.config.empty()) files.Write("openssl.cnf", c.config);
    base::Result<HostFIPSSettings> s =
        ReadHostFIPSSettings({files / "fips_enabled", files / "openssl.cnf"});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(s.error().Text().starts_with(Fill(c.want_prefix, files.path())))
        << c.name << ": " << s.error().Text();
  }
  EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left on OpenSSL's error queue
}

// The sections and values of a configuration text, as OpenSSL reads it.
std::map<std::string, std::string> Values(const std::string& text,
                                          const std::vector<std::string>& sections) {
  // Keys are "section.name", for example "vezevodu_base.activate". A numbered name keeps its
  // number, so a leaked 1.activate would show up as a key of its own.
  std::map<std::string, std::string> out;
  CONF* conf = NCONF_new_ex(nullptr, nullptr);
  // The BIO reads the caller's bytes in place, so text must stay alive until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  long line = 0;
  // On failure OpenSSL stores the number of the bad line in line. This is an EXPECT because
  // gtest's fatal ASSERT works only in functions that return void.
  EXPECT_GT(NCONF_load_bio(conf, bio, &line), 0) << "line " << line << " of\n" << text;
  for (const std::string& section : sections) {
    STACK_OF(CONF_VALUE)* values = NCONF_get_section(conf, section.c_str());
    // For a section that does not exist the stack is null and its size -1, so the loop adds
    // nothing.
    for (int i = 0; i < sk_CONF_VALUE_num(values); ++i) {
      const CONF_VALUE* v = sk_CONF_VALUE_value(values, i);
      out[section + "." + v->name] = v->value;
    }
  }
  BIO_free(bio);
  NCONF_free(conf);
  // The error queue belongs to the thread and outlives a test; entries left here could fail the
  // check for an empty queue above.
  ERR_clear_error();
  return out;
}

// Without FIPS mode the host's configuration must add nothing, so the text has to equal the policy
// exactly.
TEST(ProcessConfigTextTest, OutsideFIPSModeOnlyThePolicy) {
  EXPECT_EQ(ProcessConfigText(HostFIPSSettings{}), kTLSPolicyConfig);
  HostFIPSSettings listed;  // listed but not activated: not FIPS mode
  listed.fips_section = "fips_sect";
  listed.fips_section_exists = true;
  EXPECT_EQ(ProcessConfigText(listed), kTLSPolicyConfig);
}

// The module file also holds 1.activate and soft_load, which must not be carried over:
// ProcessConfigText compares the part after the first dot, so 1.activate is dropped just like
// activate.
TEST(ProcessConfigTextTest, FIPSModeTakesTheHostsModuleConfiguration) {
  testutil::TempDir files;
  // A module path with characters that mean something in a configuration file.
  files.Write("fipsmodule.cnf", std::string(kModuleConfig) +
                                    "module = \"{dir}/a dir #1/$x 'r'/fips.so\"\n1.activate = 1\n"
                                    "soft_load = 1\n");
  const std::string config = files.Write("openssl.cnf", Fill(kFIPSHostConfig, files.path()));
  // The module file was first written with {dir} still in its module path. It has to be rewritten
  // before the settings are read, because the .include is followed at that moment.
  files.Write("fipsmodule.cnf", Fill(testutil::ReadText(files / "fipsmodule.cnf"), files.path()));
  // No file is called "none", so FIPS mode can come only from the configuration.
  base::Result<HostFIPSSettings> host = ReadHostFIPSSettings({files / "none", config});
  ASSERT_TRUE(host.ok()) << host.error().Text();
  ASSERT_TRUE(host->FIPSMode());

  // The text opens [vezevodu_init] twice and OpenSSL merges the two, which is why ssl_conf and
  // providers both appear under it.
  const std::map<std::string, std::string> v =
      Values(ProcessConfigText(*host),
             {"default", "vezevodu_init", "vezevodu_providers", "vezevodu_base", "vezevodu_fips"});
  const std::map<std::string, std::string> want = {
      {"default.openssl_conf", "vezevodu_init"},
      {"vezevodu_init.ssl_conf", "vezevodu_ssl"},
      {"vezevodu_init.providers", "vezevodu_providers"},
      {"vezevodu_providers.base", "vezevodu_base"},
      {"vezevodu_providers.fips", "vezevodu_fips"},
      {"vezevodu_base.activate", "1"},
      // The host's commands, but not its activation: that is done apart.
      {"vezevodu_fips.conditional-errors", "1"},
      {"vezevodu_fips.security-checks", "1"},
      {"vezevodu_fips.module-mac", "00:11:22"},
      {"vezevodu_fips.install-version", "1"},
      {"vezevodu_fips.install-mac", "33:44:55"},
      {"vezevodu_fips.install-status", "INSTALL_SELF_TEST_KATS_RUN"},
      {"vezevodu_fips.module", files.path() + "/a dir #1/$x 'r'/fips.so"},
  };
  // Comparing whole maps also catches extra entries, such as an activation that slipped through.
  // The module path must come back with its space, #, $ and single quotes intact.
  EXPECT_EQ(v, want);
}

// With the kernel flag alone there are no host commands to copy. The fips provider is still
// listed, but its section stays empty, so no vezevodu_fips key is expected.
TEST(ProcessConfigTextTest, KernelFlagAloneConfiguresNoModule) {
  HostFIPSSettings kernel_only;
  kernel_only.kernel_fips = true;
  const std::map<std::string, std::string> v =
      Values(ProcessConfigText(kernel_only), {"default", "vezevodu_providers", "vezevodu_fips"});
  const std::map<std::string, std::string> want = {
      {"default.openssl_conf", "vezevodu_init"},
      {"vezevodu_providers.base", "vezevodu_base"},
      {"vezevodu_providers.fips", "vezevodu_fips"},
  };
  EXPECT_EQ(v, want);
}

TEST(EscapeConfigValueTest, ReadsBackAsWritten) {
  // Written unescaped, these would change when read: # starts a comment, $HOME is expanded, quotes
  // are removed, and a backslash before n or r becomes a control character. The last text has
  // those letters both with and without a backslash, since only the backslash may be escaped.
  const std::string kTexts[] = {"plain",       "/usr/lib/ssl/openssl.cnf",
                                "a b",         "#x",
                                "$HOME",       "${HOME}",
                                "\"q\"",       "'s'",
                                "back\\slash", "tab\tand\\n",
                                "rnbt\\r"};
  for (const std::string& t : kTexts) {
    const std::map<std::string, std::string> v =
        Values("[s]\nv = " + EscapeConfigValue(t) + "\n", {"s"});
    // A lost value shows as "<missing>" in the failure message, where at() alone would throw.
    EXPECT_EQ(v.count("s.v") ? v.at("s.v") : "<missing>", t);
  }
}

}  // namespace
}  // namespace vezevodu::ensurefips
