/*
 * Turns the command's arguments into one path of a collection file, reads that file and prints the
 * sessions it records as a table or as JSON. The path comes from --file or, failing that, from
 * mapFilePath of a configuration file. A read failure ends the run with a message on the error
 * stream, while an absent file counts as a normal answer with nothing to show. Before printing,
 * the command looks beside the path for collections that were moved aside, because what it may say
 * about an absent file depends on that search.
 */
#include "plugins/bastions/internal/grantsview/command.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/configuration/config.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/grantsview/grantsview.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

namespace vezevodu::grantsview {

namespace {

constexpr std::string_view kOptFile = "--file";
constexpr std::string_view kOptConfig = "--config";
constexpr std::string_view kOptJson = "--json";
constexpr std::string_view kOptHelp = "--help";

// {0} is the program name and {1} the context's configuration path, so the help shows the default
// that applies to this run.
constexpr std::string_view kUsage =
    "usage: {0} [--json] [--file PATH] [--config PATH]\n"
    "Shows the bastion sessions that the plugin's sessions collection records: user, state on\n"
    "the host, expiry, time left and the key's fingerprint as sshd logs it. Reads only.\n"
    "  --file PATH    the sessions collection file (default: mapFilePath of the configuration)\n"
    "  --config PATH  the plugin's configuration file (default: {1})\n"
    "  --json         a JSON array instead of the table\n";

constexpr std::string_view kErrUnknownArgument = "{}: unknown argument {}\n";
constexpr std::string_view kErrMissingValue = "{}: {} needs a value\n";
constexpr std::string_view kErrConfig =
    "{}: cannot read the configuration {}: {}; name the sessions collection with --file PATH\n";
constexpr std::string_view kErrNoMapFile =
    "{}: the configuration {} names no sessions collection (mapFilePath); name it with --file "
    "PATH\n";
constexpr std::string_view kErrPermission = "{}: cannot read {}: permission denied; run as root\n";
constexpr std::string_view kErrRead = "{}: cannot read {}: {}\n";
constexpr std::string_view kErrUndecodable =
    "{}: {} cannot be decoded as a sessions collection ({}); nothing shown\n";
constexpr std::string_view kDamageRecordsLost = "its records are lost";
constexpr std::string_view kDamageRecords = "damaged records: {}";
constexpr std::string_view kDamageUnknown = "not a sessions collection document";
// Ends without a newline because the caller may append kMsgNoneGranted and then adds the line end
// itself.
constexpr std::string_view kMsgNoCollection = "no sessions collection at {}";
constexpr std::string_view kMsgNoneGranted = " (no session is granted)";
constexpr std::string_view kMsgNoSessions = "no session in the sessions collection at {}\n";
constexpr std::string_view kNoteAside =
    "{}: note: {} is a sessions collection that the plugin moved aside; keys it names may still "
    "be installed\n";
constexpr std::string_view kNoteAsideUnknown =
    "{}: note: cannot look for sessions collections moved aside beside {}: {}\n";

struct Options {
  std::optional<std::string> file;
  std::optional<std::string> config;
  bool json = false;
  bool help = false;
};

// Reads the arguments; the error text when they are not understood.
base::Result<Options> ParseArguments(const std::vector<std::string>& args) {
  // A repeated option overwrites the earlier value, so the last one counts.
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* value = nullptr;
    std::string_view name = a;
    std::optional<std::string> inline_value;
    // Splits at the first '=' only: --file=/a=b gives the name --file and the value /a=b.
    if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = std::string_view(a).substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    if (name == kOptFile) {
      value = &o.file;
    } else if (name == kOptConfig) {
      value = &o.config;
    } else if (a == kOptJson) {
      // Compared with the whole argument and not with the part before '=', so --json=1 ends as an
      // unknown argument.
      o.json = true;
      continue;
    } else if (a == kOptHelp) {
      o.help = true;
      continue;
    } else {
      return base::Error::New(fmt::format(kErrUnknownArgument, kProgramName, a));
    }
    // Takes the next argument as the value whatever it looks like, and the increment keeps the
    // loop from parsing it again. `--file --json` therefore names a file called --json.
    if (!inline_value && i + 1 < args.size()) inline_value = args[++i];
    // Reached with no value when the option is the last argument, and with an empty one for
    // --config= or an empty next argument; both are refused.
    if (!inline_value || inline_value->empty()) {
      return base::Error::New(fmt::format(kErrMissingValue, kProgramName, name));
    }
    *value = std::move(inline_value);
  }
  return o;
}

// The collection file that the configuration names.
base::Result<std::string> ConfiguredCollection(const std::string& config_path) {
  configuration::AgentConfig config;
  // The candidate list holds just this path, and an error that converts to true means that loading
  // failed.
  if (base::Error err = configuration::LoadFirstCandidate({config_path}, config)) {
    return base::Error::New(fmt::format(kErrConfig, kProgramName, config_path, err.Text()));
  }
  if (config.MapFilePath.empty()) {
    return base::Error::New(fmt::format(kErrNoMapFile, kProgramName, config_path));
  }
  return config.MapFilePath;
}

// Says why a collection did not decode, the most sweeping reason first. Lost records hide any ids,
// and an empty id list means that no single record is to blame. Damaged records a and b give
// "damaged records: a, b".
std::string DamageText(const sessionrecord::DecodeDamage& damage) {
  if (damage.records_lost) return std::string(kDamageRecordsLost);
  if (damage.damaged_records.empty()) return std::string(kDamageUnknown);
  std::string ids;
  for (const std::string& id : damage.damaged_records) ids += (ids.empty() ? "" : ", ") + id;
  return fmt::format(kDamageRecords, ids);
}

bool IsPermissionDenied(const base::Error& err) {
  const int e = base::PosixErrno(err);
  return e == EACCES || e == EPERM;
}

}  // namespace

int RunSessionsCommand(const std::vector<std::string>& args, const CommandContext& context) {
  // Both pointers are null by default in CommandContext and are dereferenced here without a check,
  // so the caller must set them.
  std::ostream& out = *context.out;
  std::ostream& err = *context.err;
  const std::string usage = fmt::format(kUsage, kProgramName, context.config_path);
  base::Result<Options> options = ParseArguments(args);
  // The arguments are parsed to the end before --help is looked at, so `--help --all` is a usage
  // error and not a request for help.
  if (!options.ok()) {
    err << options.error().Text() << usage;
    return kExitUsage;
  }
  if (options->help) {
    out << usage;
    return kExitShown;
  }
  std::string path;
  // With --file the configuration is not opened at all, even when --config is given too, so the
  // command still works where the configuration is unreadable.
  if (options->file) {
    path = *options->file;
  } else {
    base::Result<std::string> configured =
        ConfiguredCollection(options->config.value_or(context.config_path));
    if (!configured.ok()) {
      err << configured.error().Text();
      return kExitFailed;
    }
    path = *configured;
  }

  sessionrecord::DecodeDamage damage;
  base::Result<sessionrecord::SessionsCollection> collection =
      sessionrecordwrapper::ReadSessionsCollectionFromDisk(path, &damage);
  const bool missing = collection.error().Is(fileutil::ErrFileNotFound());
  // An absent file passes this check and is dealt with below. The other failures return from here,
  // before the search for collections moved aside, so they print no notes.
  if (!collection.ok() && !missing) {
    if (collection.error().Is(sessionrecordwrapper::ErrUndecodableCollection())) {
      err << fmt::format(kErrUndecodable, kProgramName, path, DamageText(damage));
    } else if (IsPermissionDenied(collection.error())) {
      err << fmt::format(kErrPermission, kProgramName, path);
    } else {
      err << fmt::format(kErrRead, kProgramName, path, collection.error().Text());
    }
    return kExitFailed;
  }

  // A collection that the plugin moved aside may still name keys that it could not remove.
  base::Result<std::vector<std::string>> aside = sessionrecordwrapper::MovedAsideCollections(path);
  // A failed search is only noted and leaves the exit status alone; it also withholds the claim
  // made below that no session is granted.
  if (!aside.ok()) {
    err << fmt::format(kNoteAsideUnknown, kProgramName, path, aside.error().Text());
  } else {
    // The notes go to the error stream, so the JSON on the output stream stays parseable.
    for (const std::string& p : *aside) err << fmt::format(kNoteAside, kProgramName, p);
  }

  if (missing) {
    std::string message = fmt::format(kMsgNoCollection, path);
    // Added only when the search succeeded and found nothing, since a collection moved aside may
    // name keys that are still installed.
    if (aside.ok() && aside->empty()) message += kMsgNoneGranted;
    if (options->json) {
      // An empty list renders as "[]", which keeps the output valid JSON while the explanation
      // goes to the error stream.
      out << RenderJSON({}, context.now);
      err << kProgramName << ": " << message << "\n";
    } else {
      out << message << "\n";
    }
    return kExitShown;
  }
  // Failures and the absent file have returned by now, so the collection holds a value here.
  const std::vector<Grant> grants = GrantsOf(*collection);
  if (options->json) {
    out << RenderJSON(grants, context.now);
  } else if (grants.empty()) {
    out << fmt::format(kMsgNoSessions, path);
  } else {
    out << RenderText(grants, context.now);
  }
  return kExitShown;
}

}  // namespace vezevodu::grantsview
