// The built-in region tables: region keys, the realm of each region, the domain of each
// realm. A regions file or the environment can add to them at run time (regions.cc).
#pragma once

#include <map>
#include <string>

namespace vezevodu::common {

// Short region key -> region identifier. The internal test region maps to itself.
const std::map<std::string, std::string>& BuiltInRegionKeys();
// Region identifier -> realm key (public and government regions; not the test region).
const std::map<std::string, std::string>& BuiltInRegionRealms();
// Realm key -> second-level domain.
const std::map<std::string, std::string>& BuiltInRealmDomains();

}  // namespace vezevodu::common
