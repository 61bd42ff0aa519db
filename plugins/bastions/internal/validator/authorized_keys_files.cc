#include "plugins/bastions/internal/validator/authorized_keys_files.h"

#include <algorithm>
#include <optional>

#include "core/base/text.h"
#include "core/base/wildcard.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::validator {

namespace {

constexpr std::string_view kKeywordKeysFile = "authorizedkeysfile";
constexpr std::string_view kKeywordMatch = "match";
constexpr std::string_view kNone = "none";
constexpr std::string_view kAttributeAll = "all";
constexpr std::string_view kAttributeUser = "user";
constexpr std::string_view kAttributeGroup = "group";
// The daemon gives up on a pattern of a list this long or longer (no match).
constexpr size_t kMaxPatternLength = 1023;

constexpr std::string_view kMsgObtainFailed = "Error obtaining AuthorizedKeysFile value";
constexpr std::string_view kErrNoValue = "authorizedkeysfile has no value";
constexpr std::string_view kErrEmptyValue = "authorizedkeysfile has an empty value";
constexpr std::string_view kErrOpenQuote = "authorizedkeysfile has an unterminated quote";
constexpr std::string_view kErrUndecidable =
    "the Match block at line {} ({}) may apply to user {}: which AuthorizedKeysFile the SSH "
    "daemon uses for the user depends on the connection";

// What the daemon strips from the end of a line, and what separates a keyword.
constexpr std::string_view kTrailingSpace = " \t\r\n\f";
constexpr std::string_view kSpace = " \t\r\n";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The line's keyword, and the rest of the line after the white space (and one "=") that
// follows it; nullopt for a blank or comment line.
struct KeywordLine {
  std::string_view keyword;
  std::string_view rest;
};

std::optional<KeywordLine> SplitKeyword(std::string_view line) {
  const size_t end = line.find_last_not_of(kTrailingSpace);
  if (end == std::string_view::npos) return std::nullopt;
  line = line.substr(0, end + 1);
  const size_t start = line.find_first_not_of(kSpace);
  if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
  line.remove_prefix(start);
  if (line.front() == '"') {
    // The daemon takes a keyword in double quotes too; one left open ends the line.
    const size_t close = line.find('"', 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    KeywordLine out{line.substr(1, close - 1), line.substr(close + 1)};
    out.rest.remove_prefix(std::min(out.rest.find_first_not_of(kSpace), out.rest.size()));
    return out;
  }
  const size_t stop = std::min(line.find_first_of(" \t\r\n=\""), line.size());
  KeywordLine out{line.substr(0, stop), line.substr(stop)};
  size_t skip = std::min(out.rest.find_first_not_of(kSpace), out.rest.size());
  out.rest.remove_prefix(skip);
  if (!out.rest.empty() && out.rest.front() == '=') {
    out.rest.remove_prefix(1);
    skip = std::min(out.rest.find_first_not_of(kSpace), out.rest.size());
    out.rest.remove_prefix(skip);
  }
  return out;
}

// The arguments of a line as the daemon splits them for AuthorizedKeysFile: at spaces and
// tabs outside quotes, double and single quotes removed, "\\" before a quote, a backslash
// or (outside quotes) a space taken literally, and a field starting with "#" ending the line.
// Error: a quote left open.
base::Result<std::vector<std::string>> SplitArguments(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    if (s[i] == '#') break;
    std::string arg;
    char quote = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size() &&
          (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' ||
           (quote == 0 && s[i + 1] == ' '))) {
        arg += s[++i];
      } else if (quote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        arg += c;
      }
    }
    if (quote != 0) return base::Error::New(std::string(kErrOpenQuote));
    out.push_back(std::move(arg));
  }
  return out;
}

// The words of a Match line as the daemon takes them: separated by white space or "=",
// a double-quoted word taken whole. nullopt for a quote left open.
std::optional<std::vector<std::string>> SplitMatchWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (kSpace.find(s[i]) != std::string_view::npos || s[i] == '=') {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      const size_t close = s.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.emplace_back(s.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    const size_t stop = std::min(s.find_first_of(" \t\r\n=\"", i), s.size());
    out.emplace_back(s.substr(i, stop - i));
    i = stop;
  }
  return out;
}

bool IsComment(std::string_view word) { return !word.empty() && word.front() == '#'; }

// Reads the criteria of a Match line into `block`; marks it unreadable where the daemon
// would refuse the line.
void ReadCriteria(std::string_view rest, AuthorizedKeysFiles::MatchBlock* block) {
  block->condition = std::string(rest);
  std::optional<std::vector<std::string>> words = SplitMatchWords(rest);
  if (!words) {
    block->unreadable = true;
    return;
  }
  // Each criterion is an attribute and its value: two words a step.
  for (size_t i = 0; i < words->size(); i += 2) {
    const std::string& attribute = (*words)[i];
    if (attribute.empty()) {
      block->unreadable = true;
      return;
    }
    if (attribute.front() == '#') break;
    if (EqualsIgnoringCase(attribute, kAttributeAll)) {
      // "All" stands alone, or with a comment after it.
      const bool alone =
          block->criteria.empty() && (i + 1 == words->size() || IsComment((*words)[i + 1]));
      block->all = alone;
      block->unreadable = !alone;
      return;
    }
    if (i + 1 == words->size() || (*words)[i + 1].empty() || IsComment((*words)[i + 1])) {
      block->unreadable = true;
      return;
    }
    block->criteria.push_back({Lower(attribute), (*words)[i + 1]});
  }
  if (block->criteria.empty()) block->unreadable = true;
}

enum class Applies { kNo, kMaybe, kYes };

// Whether `block` applies to the user. `groups` is filled on first need.
Applies BlockApplies(const AuthorizedKeysFiles::MatchBlock& block, const std::string& user,
                     const GroupNamesLookup& groups,
                     std::optional<base::Result<std::vector<std::string>>>* known_groups) {
  if (block.unreadable) return Applies::kMaybe;
  if (block.all) return Applies::kYes;
  Applies out = Applies::kYes;
  for (const AuthorizedKeysFiles::Criterion& c : block.criteria) {
    if (c.attribute == kAttributeUser) {
      if (MatchPatternList(user, c.patterns) != 1) return Applies::kNo;
    } else if (c.attribute == kAttributeGroup) {
      if (!known_groups->has_value()) {
        *known_groups = groups ? groups() : base::Error::New("no group lookup");
      }
      const base::Result<std::vector<std::string>>& names = **known_groups;
      if (!names.ok()) {
        out = Applies::kMaybe;
        continue;
      }
      // Any group under a negated pattern excludes the user; else one match is enough.
      bool found = false;
      for (const std::string& g : *names) {
        const int m = MatchPatternList(g, c.patterns);
        if (m < 0) return Applies::kNo;
        found = found || m == 1;
      }
      if (!found) return Applies::kNo;
    } else {
      // Host, Address, LocalAddress, LocalPort, RDomain: known only once a connection
      // arrives; any other attribute: not known at all.
      out = Applies::kMaybe;
    }
  }
  return out;
}

std::vector<std::string> WithoutNone(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    if (!EqualsIgnoringCase(v, kNone)) out.push_back(v);
  }
  return out;
}

void AppendNew(const std::vector<std::string>& values, std::vector<std::string>* out) {
  for (const std::string& v : values) {
    if (std::find(out->begin(), out->end(), v) == out->end()) out->push_back(v);
  }
}

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : " ") + v;
  return out;
}

}  // namespace

const std::vector<std::string>& DefaultAuthorizedKeysFiles() {
  static const std::vector<std::string> kDefault = {".ssh/authorized_keys",
                                                    ".ssh/authorized_keys2"};
  return kDefault;
}

AuthorizedKeysFiles::AuthorizedKeysFiles(std::string pattern) : global_{std::move(pattern)} {}

AuthorizedKeysFiles::AuthorizedKeysFiles(const char* pattern)
    : AuthorizedKeysFiles(std::string(pattern)) {}

AuthorizedKeysFiles::AuthorizedKeysFiles(std::vector<std::string> global,
                                         std::vector<MatchBlock> blocks)
    : global_(std::move(global)), blocks_(std::move(blocks)) {}

UserKeysFiles AuthorizedKeysFiles::ForUser(const std::string& user,
                                           const GroupNamesLookup& groups) const {
  // The daemon reads the file once for every connection with only the matching blocks in
  // force: the first value among them wins, and replaces the global one. A block that may
  // or may not match leaves the choice open between its value and those after it.
  std::optional<base::Result<std::vector<std::string>>> known_groups;
  const MatchBlock* first_maybe = nullptr;
  std::vector<std::string> maybe_values;
  const std::vector<std::string>* chosen = nullptr;
  for (const MatchBlock& block : blocks_) {
    const Applies a = BlockApplies(block, user, groups, &known_groups);
    if (a == Applies::kNo) continue;
    if (a == Applies::kYes) {
      chosen = &block.values;
      break;
    }
    if (first_maybe == nullptr) first_maybe = &block;
    AppendNew(WithoutNone(block.values), &maybe_values);
  }
  if (chosen == nullptr) chosen = global_.empty() ? &DefaultAuthorizedKeysFiles() : &global_;
  UserKeysFiles out;
  if (first_maybe == nullptr) {
    out.candidates = WithoutNone(*chosen);
    out.used = out.candidates;
    return out;
  }
  out.candidates = std::move(maybe_values);
  AppendNew(WithoutNone(*chosen), &out.candidates);
  out.used = base::Errorf(kErrUndecidable, first_maybe->line, first_maybe->condition, user);
  return out;
}

std::string AuthorizedKeysFiles::Text() const {
  std::string out = Joined(global_.empty() ? DefaultAuthorizedKeysFiles() : global_);
  for (const MatchBlock& block : blocks_) {
    out += "; Match " + block.condition + " (line " + std::to_string(block.line) +
           "): " + Joined(block.values);
  }
  return out;
}

int MatchPatternList(std::string_view name, std::string_view list) {
  bool positive = false;
  size_t i = 0;
  while (i < list.size()) {
    const bool negated = list[i] == '!';
    if (negated) ++i;
    const size_t comma = std::min(list.find(',', i), list.size());
    const std::string_view pattern = list.substr(i, comma - i);
    if (pattern.size() >= kMaxPatternLength) return 0;
    i = comma < list.size() ? comma + 1 : comma;
    if (base::MatchWildcard(pattern, name)) {
      if (negated) return -1;
      positive = true;
    }
  }
  return positive ? 1 : 0;
}

base::Result<AuthorizedKeysFiles> parseAuthorizedKeysFiles(std::string_view content) {
  std::vector<std::string> global;
  std::vector<AuthorizedKeysFiles::MatchBlock> blocks;
  std::optional<AuthorizedKeysFiles::MatchBlock> block;  // the block being read
  auto close_block = [&] {
    if (block && !block->values.empty()) blocks.push_back(std::move(*block));
    block.reset();
  };
  int number = 0;
  for (size_t start = 0; start <= content.size();) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    const std::string_view line = content.substr(start, nl - start);
    start = nl + 1;
    ++number;
    std::optional<KeywordLine> k = SplitKeyword(line);
    if (!k) continue;
    if (EqualsIgnoringCase(k->keyword, kKeywordMatch)) {
      close_block();
      block = AuthorizedKeysFiles::MatchBlock{};
      block->line = number;
      ReadCriteria(k->rest, &*block);
      continue;
    }
    if (!EqualsIgnoringCase(k->keyword, kKeywordKeysFile)) continue;
    base::Result<std::vector<std::string>> values = SplitArguments(k->rest);
    base::Error err = values.error();
    if (k->rest.empty()) err = base::Error::New(std::string(kErrNoValue));
    if (!err && std::find(values->begin(), values->end(), "") != values->end()) {
      err = base::Error::New(std::string(kErrEmptyValue));
    }
    if (err) {
      pluginlogger::Get().Error(kMsgObtainFailed, "error", err, "line", number);
      return err;
    }
    // Only a comment after the keyword: the daemon takes the line as setting nothing.
    if (values->empty()) continue;
    // Lines inside "Match All" are in force for everyone, in the global reading too.
    const bool global_line = !block || (block->all && !block->unreadable);
    if (global_line && global.empty()) global = *values;
    if (block && block->values.empty()) block->values = std::move(*values);
  }
  close_block();
  return AuthorizedKeysFiles(std::move(global), std::move(blocks));
}

}  // namespace vezevodu::validator
