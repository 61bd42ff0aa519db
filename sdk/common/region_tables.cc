/*
 * Holds the starting data for region resolution as three maps that chain together: a short key
 * gives an identifier, the identifier gives a realm, and the realm gives a domain. For example
 * "apt" leads to "novaris-aldport-1", then "zc1", then the default realm's domain. Each map is
 * built on the first call of its function and then shared by reference, read-only.
 */
#include "sdk/common/region_tables.h"

#include "sdk/common/regions.h"

namespace vezevodu::common {

const std::map<std::string, std::string>& BuiltInRegionKeys() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers get the
  // same finished map.
  static const std::map<std::string, std::string> rows = {
      {"apt", "novaris-aldport-1"},
      {"bhw", "novaris-brenhollow-1"},
      {"cdm", "novaris-cindermoor-1"},
      {"dnh", "kaldor-dunhaven-1"},
      {"elr", "kaldor-elmsreach-1"},
      {"fnw", "kaldor-fenwick-1"},
      {"glc", "ostral-galecrest-1"},
      {"hrg", "ostral-harrowgate-1"},
      {"irv", "ostral-ironvale-1"},
      {"jdp", "meridia-jadeport-1"},
      {"kst", "meridia-kestrel-1"},
      {"lrw", "meridia-lorwen-1"},
      {"mrw", "sundar-marrow-1"},
      {"nwt", "sundar-northwatch-1"},
      {"orl", "sundar-orlen-1"},
      {"pnc", "velta-pinecliff-1"},
      {"qry", "novaris-gov-quarry-1"},
      {"rvm", "novaris-gov-ravenmoor-1"},
      {"snb", "novaris-gov-stonebridge-1"},
      {"tnf", "novaris-gov-thornfield-1"},
      {"umb", "kaldor-gov-umberlake-1"},
      {"vnt", "kaldor-gov-vantor-1"},
      {"yrb", "ostral-sov-yarrowby-1"},
      {std::string(kInternalTestRegion), std::string(kInternalTestRegion)},
  };
  return rows;
}

const std::map<std::string, std::string>& BuiltInRegionRealms() {
  // Some identifiers here, such as "kaldor-gov-wrenfield-1", have no short key above, so they can
  // be found only by their full name. A new region needs a row here even when it has a key, or its
  // domain falls back to the default realm's.
  static const std::map<std::string, std::string> rows = {
      {"novaris-aldport-1", "zc1"},
      {"novaris-brenhollow-1", "zc1"},
      {"novaris-cindermoor-1", "zc1"},
      {"kaldor-dunhaven-1", "zc1"},
      {"kaldor-elmsreach-1", "zc1"},
      {"kaldor-fenwick-1", "zc1"},
      {"ostral-galecrest-1", "zc1"},
      {"ostral-harrowgate-1", "zc1"},
      {"ostral-ironvale-1", "zc1"},
      {"meridia-jadeport-1", "zc1"},
      {"meridia-kestrel-1", "zc1"},
      {"meridia-lorwen-1", "zc1"},
      {"sundar-marrow-1", "zc1"},
      {"sundar-northwatch-1", "zc1"},
      {"sundar-orlen-1", "zc1"},
      {"velta-pinecliff-1", "zc1"},
      {"novaris-gov-quarry-1", "zc2"},
      {"novaris-gov-ravenmoor-1", "zc2"},
      {"novaris-gov-stonebridge-1", "zc2"},
      {"novaris-gov-thornfield-1", "zc2"},
      {"kaldor-gov-umberlake-1", "zc3"},
      {"kaldor-gov-vantor-1", "zc3"},
      {"kaldor-gov-wrenfield-1", "zc3"},
      {"ostral-sov-yarrowby-1", "zc4"},
      {"ostral-sov-zennor-1", "zc4"},
      {"ostral-sov-ashby-1", "zc4"},
      {"meridia-dc-bramble-1", "zc5"},
      {"meridia-dc-coldharbor-1", "zc5"},
  };
  return rows;
}

const std::map<std::string, std::string>& BuiltInRealmDomains() {
  // Each realm named in the region table needs a row here. The default realm's row must stay,
  // because the domain fallback in regions.cc reads it with at(), which throws on a missing key.
  static const std::map<std::string, std::string> rows = {
      {std::string(kDefaultRealm), std::string(kDefaultRealmDomain)},
      {"zc2", "tovrikgovcloud.com"},
      {"zc3", "tovrikgovcloud.kd"},
      {"zc4", "tovriksovereign.os"},
      {"zc5", "tovrikdedicated.md"},
  };
  return rows;
}

}  // namespace vezevodu::common
