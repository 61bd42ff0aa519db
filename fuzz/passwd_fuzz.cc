// Fuzzes the account file readers: the whole-file parse (through its 4096-byte line
// buffer), the single-line parse, and the direct lookup of the first line's user name in
// an account file holding the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/base/host_paths.h"
#include "fuzz/fuzz_common.h"
#include "plugins/bastions/internal/accounts/accounts.h"

using namespace vezevodu;

namespace {

std::string g_passwd_path;
std::optional<base::ScopedHostPathsForTesting> g_paths;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLoggers();
  g_passwd_path = fuzz::ScratchFile("passwd");
  base::HostPaths paths;
  paths.passwd = g_passwd_path;
  paths.host_passwd = g_passwd_path;
  g_paths.emplace(paths);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::AsText(data, size);

  std::istringstream in(text);
  base::Result<accounts::HostAccountTable> table = accounts::ParseUser(in);
  if (table.ok()) {
    for (const auto& [name, account] : *table) {
      if (name != account.username) fuzz::Fail("table key differs from the account's name");
      if (name.find('\n') != std::string::npos) fuzz::Fail("account name holds a line feed");
    }
  }

  const std::string first_line = text.substr(0, text.find('\n'));
  base::Result<accounts::UserAccount> account = accounts::parseLine(first_line);
  if (account.ok() && account->username.find(':') != std::string::npos) {
    fuzz::Fail("account name holds a colon");
  }

  {
    std::ofstream out(g_passwd_path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const std::string name = first_line.substr(0, first_line.find(':'));
  base::Result<accounts::UserAccount> found = accounts::lookupUserFromPasswd(name);
  if (found.ok() && found->username != name) fuzz::Fail("lookup found another user");
  return 0;
}
