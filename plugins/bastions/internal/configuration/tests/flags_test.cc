/*
 * Tests the switch parser mostly through ParseFlagArgs, which returns its outcome and so can be
 * checked in the test process. Tables of argument lists cover accepted forms, stopping points,
 * errors and help. ParseFlags itself is covered by death tests where it exits, and by one ordinary
 * test where it records values.
 */
#include "plugins/bastions/internal/configuration/flags.h"

#include <gtest/gtest.h>

namespace vezevodu::configuration {
namespace {

TEST(ParseFlagArgsTest, Values) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  // Rows without field names follow the declaration order of Flags: exe, dev, dry, debug,
  // zeq_config, agent_config. Reordering those fields would silently change what these rows
  // expect.
  const Case kCases[] = {
      {{}, {}},
      {{"-exe", "--dev", "-dry=true", "--debug=1"}, {true, true, true, true, "", ""}},
      {{"-dev=false", "-exe=T", "-dry=F", "-debug=TRUE"}, {true, false, false, true, "", ""}},
      {{"-dev", "-dev=False"}, {false, false, false, false, "", ""}},  // the last one wins
      {{"-agent-config", "/a.yml"}, {.agent_config = "/a.yml"}},
      {{"--agent-config=/b.yml", "-zeq-config", "z"},
       {.zeq_config = "z", .agent_config = "/b.yml"}},
      {{"-agent-config="}, {}},
      // A text switch takes the next argument whatever it looks like.
      {{"-agent-config", "-dev"}, {.agent_config = "-dev"}},
      // Parsing stops at the first non-switch, at a lone dash, and after "--".
      {{"-dev", "run", "-exe"}, {.dev = true}},
      {{"-dev", "-", "-exe"}, {.dev = true}},
      {{"-dev", "--", "-exe"}, {.dev = true}},
      // An on/off switch never takes the next argument: "false" ends the switches.
      {{"-exe", "false", "-dev"}, {.exe = true}},
  };
  for (const Case& c : kCases) {
    FlagParseResult r = ParseFlagArgs("vezevodu", c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Stops at the first unexpected exit request, since the values compared below mean nothing in
    // that case.
    ASSERT_FALSE(r.exit) << joined << r.output;
    EXPECT_EQ(r.flags.exe, c.want.exe) << joined;
    EXPECT_EQ(r.flags.dev, c.want.dev) << joined;
    EXPECT_EQ(r.flags.dry, c.want.dry) << joined;
    EXPECT_EQ(r.flags.debug, c.want.debug) << joined;
    EXPECT_EQ(r.flags.zeq_config, c.want.zeq_config) << joined;
    EXPECT_EQ(r.flags.agent_config, c.want.agent_config) << joined;
  }
}

TEST(ParseFlagArgsTest, ErrorsAndHelp) {
  const std::string usage = FlagUsage("/opt/vezevodu");
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_message;  // "" for the usage text alone
  };
  // An unknown switch is reported by its bare name with one dash, so "--nope=1" gives "-nope",
  // while a syntax error repeats the whole argument. The "-help=x" row also shows that help
  // discards the switches parsed before it.
  const Case kCases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-dev", "-help=x"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-dev=yes"}, 2, "invalid boolean value \"yes\" for -dev: parse error"},
      {{"-exe="}, 2, "invalid boolean value \"\" for -exe: parse error"},
      {{"-agent-config"}, 2, "flag needs an argument: -agent-config"},
      {{"---dev"}, 2, "bad flag syntax: ---dev"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const Case& c : kCases) {
    FlagParseResult r = ParseFlagArgs("/opt/vezevodu", c.args);
    EXPECT_TRUE(r.exit) << c.args[0];
    EXPECT_EQ(r.exit_status, c.want_status) << c.args[0];
    // Errors put their message on a line before the usage text; help has no message line, so its
    // output must equal the usage text exactly.
    EXPECT_EQ(r.output, c.want_message.empty() ? usage : c.want_message + "\n" + usage)
        << c.args[0];
  }
}

TEST(FlagUsageTest, ListsEverySwitchWithItsHelp) {
  // The literal fixes the layout as well as the order: a new switch in the table must be added
  // here at its sorted place.
  EXPECT_EQ(FlagUsage("vezevodu"),
            "Usage of vezevodu:\n"
            "  -agent-config string\n"
            "        agent config yml file\n"
            "  -debug\n"
            "        enable debug output\n"
            "  -dev\n"
            "        enable dev runs\n"
            "  -dry\n"
            "        enable dry runs\n"
            "  -exe\n"
            "        run as executable\n"
            "  -zeq-config string\n"
            "        zeq config file\n");
}

TEST(ParseFlagsDeathTest, ExitStatuses) {
  const char* bad[] = {"vezevodu", "-bogus"};
  EXPECT_EXIT(ParseFlags(2, bad), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus\nUsage of vezevodu:");
  // The leading "^" requires the usage text to come first on standard error, with no message
  // before it.
  const char* help[] = {"vezevodu", "-h"};
  EXPECT_EXIT(ParseFlags(2, help), ::testing::ExitedWithCode(0), "^Usage of vezevodu:");
}

TEST(ParseFlagsTest, RecordsValues) {
  const char* argv[] = {"vezevodu", "-dev", "-agent-config", "/x.yml"};
  // Runs in the test process itself, so the recorded values stay in place for whatever runs later
  // in the same process.
  ParseFlags(4, argv);
  EXPECT_TRUE(GetFlags().dev);
  EXPECT_EQ(GetFlags().agent_config, "/x.yml");
}

}  // namespace
}  // namespace vezevodu::configuration
