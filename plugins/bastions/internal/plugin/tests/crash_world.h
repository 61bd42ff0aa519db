// The host that the crash test and its driver share: a few users whose authorized keys
// files hold lines of their own, a fixed set of sessions spread over them, and the list
// that the driver's stand-in data plane serves right after a (re)start.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vezevodu::plugin::crashworld {

struct User {
  std::string name;
  uid_t uid;
};

inline const std::vector<User>& Users() {
  static const std::vector<User> users = {{"ann", 23001}, {"bob", 23002}, {"cat", 23003}};
  return users;
}

inline constexpr int kSessionsPerUser = 3;

// The lines a user keeps in the file: many, so that a rewrite of the file takes a while
// and a kill can fall in its middle. The last user's text has no final line feed.
inline std::string OwnLines(const User& u) {
  std::string out = "# keys of " + u.name + "\n";
  for (int i = 0; i < 300; ++i) {
    out += "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + u.name + std::to_string(i) + "Own " + u.name +
           "@laptop-" + std::to_string(i) + "\n";
  }
  if (u.name == "cat") out += "ssh-rsa AAAAB3NzaC1yc2EOwnLastLine cat@desk";
  return out;
}

struct Session {
  std::string id;
  std::string user;
};

inline std::vector<Session> Sessions() {
  std::vector<Session> out;
  for (const User& u : Users()) {
    for (int i = 0; i < kSessionsPerUser; ++i) {
      out.push_back({"xrid1.bastionsession.zc1.apt." + u.name + "." + std::to_string(i), u.name});
    }
  }
  return out;
}

inline std::string KeyOf(const std::string& id) {
  return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAISession" + id + " bastion-session";
}

// The exact bytes a session adds to its user's file.
inline std::string EntryOf(const std::string& id) { return "\n#" + id + "\n" + KeyOf(id); }

inline std::string PasswdFile(const std::string& root) { return root + "/passwd"; }
inline std::string ShellsFile(const std::string& root) { return root + "/shells"; }
inline std::string HomeDir(const std::string& root, const std::string& user) {
  return root + "/home/" + user;
}
inline std::string KeysFile(const std::string& root, const std::string& user) {
  return HomeDir(root, user) + "/.ssh/authorized_keys";
}
inline std::string MapFile(const std::string& root) { return root + "/state/sessions.json"; }
inline std::string WorldFile(const std::string& root) { return root + "/world"; }

// Desired state by session id ("ACTIVE" or "TERMINATE"); a session that is not listed
// has ended and is no longer served.
using World = std::map<std::string, std::string>;

// One "<id> <state>" line per listed session.
inline void WriteWorld(const std::string& path, const World& world) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& [id, state] : world) out << id << ' ' << state << '\n';
  }
  std::rename(temp.c_str(), path.c_str());
}

inline World ReadWorld(const std::string& path) {
  World world;
  std::ifstream in(path);
  std::string id, state;
  while (in >> id >> state) world[id] = state;
  return world;
}

}  // namespace vezevodu::plugin::crashworld
