/*
 * Checks what the structured and plain loggers produce by sending entries to in-memory writers and
 * inspecting the lines or write sizes that arrive. A fake clock is passed in where a test compares
 * times or needs a steady one, and compile-time assertions cover which argument lists the log
 * calls accept. The plain logger's writer and form are process-wide, so the test that changes them
 * also puts them back.
 */
#include "agent/common/logger/logger.h"

#include <gtest/gtest.h>

namespace vezevodu::logger {
namespace {

using namespace std::chrono_literals;

TEST(LevelTagTest, Tags) {
  EXPECT_EQ(LevelTag(Level::kTrace), "[TRACE]");
  EXPECT_EQ(LevelTag(Level::kDebug), "[DEBUG]");
  EXPECT_EQ(LevelTag(Level::kInfo), "[INFO ]");
  EXPECT_EQ(LevelTag(Level::kWarn), "[WARN ]");
  EXPECT_EQ(LevelTag(Level::kError), "[ERROR]");
  // A number without a tag of its own still gets one of the same width, seven characters, so the
  // text after the tag stays aligned.
  EXPECT_EQ(LevelTag(static_cast<Level>(9)), "[UNKN ]");
}

TEST(SourcePathTest, LastDirectoryAndFile) {
  EXPECT_EQ(ShortSourcePath("/work/main/plugins/bastions/internal/plugin/F.cc"), "plugin/F.cc");
  EXPECT_EQ(ShortSourcePath("F.cc"), "F.cc");
  EXPECT_EQ(SourceBaseName("/a/b/c.cc"), "c.cc");
}

TEST(FormatEntryTest, FieldsAndQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want_tail;
  };
  // Pairs follow the message after ": ", and without pairs that separator is absent while the
  // message keeps its trailing space. A value holding a space, tab or line feed is wrapped in
  // quotes, but nothing inside is escaped, so one entry can span two physical lines. An empty
  // value gets no quotes.
  const Case kCases[] = {
      {{}, "Vezevodu: Removing \n"},
      {{"path", "/var/lib/x/sessions.json"},
       "Vezevodu: Removing : path=/var/lib/x/sessions.json\n"},
      {{"key", "a b"}, "Vezevodu: Removing : key=\"a b\"\n"},
      {{"key", ""}, "Vezevodu: Removing : key=\n"},
      {{"key", "say \"hi\" now"}, "Vezevodu: Removing : key=\"say \"hi\" now\"\n"},
      {{"k", "a\tb", "n", "x\ny"}, "Vezevodu: Removing : k=\"a\tb\" n=\"x\ny\"\n"},
  };
  const base::TimePoint t{};
  for (const Case& c : kCases) {
    const std::string line = FormatEntry(t, Level::kInfo, "plugin/F.cc:120", "Vezevodu",
                                         "Removing ", PairArguments(c.args));
    const std::string prefix = base::FormatLogTime(t) + " [INFO ] plugin/F.cc:120: ";
    EXPECT_EQ(line, prefix + std::string(c.want_tail));
  }
  // An empty logger name drops the "name: " part altogether instead of leaving a bare colon.
  EXPECT_EQ(FormatEntry(t, Level::kWarn, "a/b.cc:1", "", "m", {}),
            base::FormatLogTime(t) + " [WARN ] a/b.cc:1: m\n");
}

// Key/value arguments come in pairs at every level: a key without a value is refused when
// the call is compiled, instead of being paired with a made-up value when it runs.
template <class... A>
constexpr bool kEveryLevelTakes = requires(Logger& log, const A&... a) {
  // These calls are only checked for whether they compile and never run. One call that does not
  // compile makes the whole constant false.
  log.Trace("m", a...);
  log.Debug("m", a...);
  log.Info("m", a...);
  log.Warn("m", a...);
  log.Error("m", a...);
  log.Log(Level::kInfo, "m", a...);
};
// Each method has its own negated check. A single negation around all six calls would already hold
// when just one of them refused the arguments.
template <class... A>
constexpr bool kNoLevelTakes = !requires(Logger & log, const A&... a) {
  log.Trace("m", a...);
}
&&!requires(Logger & log, const A&... a) { log.Debug("m", a...); }
&&!requires(Logger & log, const A&... a) { log.Info("m", a...); }
&&!requires(Logger & log, const A&... a) { log.Warn("m", a...); }
&&!requires(Logger & log, const A&... a) { log.Error("m", a...); }
&&!requires(Logger & log, const A&... a) { log.Log(Level::kInfo, "m", a...); };
static_assert(kEveryLevelTakes<>);
static_assert(kEveryLevelTakes<std::string_view, int>);
static_assert(kEveryLevelTakes<const char*, base::Error, const char*, bool>);
static_assert(kNoLevelTakes<base::Error>);
// Three arguments form one full pair and a key left over, which must be refused just like the lone
// argument above.
static_assert(kNoLevelTakes<std::string_view, int, std::string_view>);

TEST(LoggerTest, ALoneTextIsLoggedWithTheNoValueTextAsBefore) {
  auto out = std::make_shared<MemoryWriter>();
  base::FakeClock clock;
  Logger log("Vezevodu", out, nullptr, Level::kInfo, &clock);
  // The message is not a format string, so "%s" stays in the output. The error's text "not found"
  // becomes the key, and kNoValue supplies "<unknown>" as its value.
  log.Error("path Error: %s", base::Error::New("not found"), kNoValue);
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Vezevodu: path Error: %s: not found=<unknown>"), std::string::npos)
      << lines[0];
}

TEST(LoggerTest, DropsBelowInfoAndRendersValues) {
  auto out = std::make_shared<MemoryWriter>();
  base::FakeClock clock;
  Logger log("Vezevodu", out, nullptr, Level::kInfo, &clock);
  std::vector<Entry> seen;
  // The observer is called only for entries that pass the level: the Trace and Debug calls below
  // reach neither it nor the writer, leaving two entries in both places.
  log.SetObserver([&](const Entry& e) { seen.push_back(e); });
  log.Trace("t", "k", 1);
  log.Debug("d", "k", 1);
  log.Info("took", "time(ms)", 1500ms, "count", 3, "ok", true, "error", base::Error::New("boom x"));
  log.Error("failed");
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[INFO ] tests/logger_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Vezevodu: took: time(ms)=1.5s count=3 ok=true error=\"boom x\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[ERROR]"), std::string::npos);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[0].Find("count"), "3");
  // Find gives a pointer to the value's rendered text, such as "3" for the integer 3, and null for
  // a key the entry lacks. A caller has to check before dereferencing.
  EXPECT_EQ(seen[0].Find("missing"), nullptr);
}

// Keeps the length of each Write call, which shows how an entry was cut up.
class CountingWriter : public Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    sizes.push_back(bytes.size());
    return {};
  }
  std::vector<size_t> sizes;
};

TEST(LoggerTest, OneWritePerLineUpTo4096Bytes) {
  auto out = std::make_shared<CountingWriter>();
  Logger log("Vezevodu", out, nullptr);
  log.Info("short");
  // The value alone is 10000 bytes and the prefix adds well under 2288, so the line needs two full
  // writes of 4096 and one for the rest. With the short line's single write that makes four.
  log.Info("long", "v", std::string(10000, 'x'));
  ASSERT_EQ(out->sizes.size(), 4u);
  EXPECT_LT(out->sizes[0], 4096u);
  EXPECT_EQ(out->sizes[1], 4096u);
  EXPECT_EQ(out->sizes[2], 4096u);
}

TEST(EntryRecorderTest, EntriesEmittedAgainGiveTheSameLinesThroughTheirOwnLoggers) {
  auto first_out = std::make_shared<MemoryWriter>();
  auto second_out = std::make_shared<MemoryWriter>();
  base::FakeClock clock;
  Logger first("Vezevodu", first_out, nullptr, Level::kInfo, &clock);
  Logger second("Other", second_out, nullptr, Level::kInfo, &clock);
  first.Info("before");  // no recorder yet
  std::vector<RecordedEntry> kept;
  {
    ScopedEntryRecorder recorder;
    first.Error("refused", "user", "ann", "error", base::Error::New("no shell"));
    // An entry dropped by the level is not recorded either, so this adds nothing to what the
    // recorder holds.
    first.Debug("below the level");
    second.Warn("odd", "k", kNoValue);
    {
      // While a second recorder is alive it takes the entries in place of the outer one, which
      // resumes when the inner scope ends. That is why the outer recorder ends with two entries
      // and not three.
      ScopedEntryRecorder inner;
      first.Info("inner only");
      EXPECT_EQ(inner.Take().size(), 1u);
    }
    kept = recorder.Take();
    // Take hands the entries over and leaves the recorder empty.
    EXPECT_TRUE(recorder.Take().empty());
  }
  first.Info("after");  // the recorder is gone
  ASSERT_EQ(kept.size(), 2u);
  const std::vector<std::string> first_lines = first_out->lines();
  const std::vector<std::string> second_lines = second_out->lines();
  // Clearing both writers puts the entries emitted again at index 0; the earlier lines were copied
  // out first.
  first_out->clear();
  second_out->clear();
  clock.Advance(5s);
  EmitAgain(kept);
  // The same lines, source locations and fields included, with the later time.
  const auto without_time = [](std::string line) { return line.substr(line.find('[')); };
  // Recording does not hold lines back: "before", "refused", "inner only" and "after" were all
  // written at once, so "refused" is at index 1.
  ASSERT_EQ(first_lines.size(), 4u);
  ASSERT_EQ(first_out->lines().size(), 1u);
  EXPECT_EQ(without_time(first_out->lines()[0]), without_time(first_lines[1]));
  EXPECT_NE(first_out->lines()[0], first_lines[1]);
  ASSERT_EQ(second_out->lines().size(), 1u);
  EXPECT_EQ(without_time(second_out->lines()[0]), without_time(second_lines[0]));
}

TEST(PlainLoggerTest, InitialAndDetailedForms) {
  auto out = std::make_shared<MemoryWriter>();
  auto previous = GetPlainWriter();
  SetPlainWriter(out);
  SetPlainDetailed(false);
  Printf("osName:{}, osVersion:{}", "linux", "Unknown");
  SetPlainDetailed(true);
  // A text that already ends in a line feed gets no second one, which would show up as an extra
  // line in the count below.
  Printf("line ends\n");
  Printf("n={} err={}", 5, base::Error());
  SetPlainDetailed(false);
  SetPlainWriter(previous);
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  // "2024/05/01 12:20:30 text"
  EXPECT_EQ(lines[0].size(), 20u + std::string("osName:linux, osVersion:Unknown").size());
  // Date and time take 19 characters and a space follows, so the text starts at 20. The detailed
  // form adds seven for the microseconds, so its source name begins after offset 26.
  EXPECT_EQ(lines[0].substr(20), "osName:linux, osVersion:Unknown");
  // "2024/05/01 12:20:30.123456 logger_test.cc:NN: line ends"
  EXPECT_EQ(lines[1].substr(26, 16), " logger_test.cc:");
  EXPECT_TRUE(lines[1].ends_with(": line ends"));
  EXPECT_TRUE(lines[2].ends_with(": n=5 err=<nil>"));
  EXPECT_EQ(out->contents().back(), '\n');
}

}  // namespace
}  // namespace vezevodu::logger
