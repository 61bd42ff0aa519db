// OpenSSL's error queue as text, for the messages of this module.
#pragma once

#include <string>

namespace vezevodu::ensurefips {

// The queued OpenSSL errors, oldest first, joined by "; ": each is its reason text, with the
// detail OpenSSL recorded beside it in parentheses ("fips module entering error state",
// "provider section error (section=fips_sect not found)"). Empties the queue. "unknown
// error" when the queue is empty.
std::string OpenSSLErrorText();

}  // namespace vezevodu::ensurefips
