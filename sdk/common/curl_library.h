// libcurl, opened when the first request needs it instead of by the dynamic loader at exec.
// libcurl and the libraries it pulls in (about twenty on Debian, each mapped, relocated and
// initialised) made up a third of the plugin's start-up time and a sixth of its memory before
// it served anything; start-up never sends a request.
#pragma once

#include <curl/curl.h>

#include "core/base/result.h"

namespace vezevodu::common {

// The library by its soname, as the dynamic loader would have found it.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The functions of libcurl that the dispatcher calls.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// Opens libcurl once per process and returns its functions, or why it cannot be used: it is
// missing, lacks a function, or is older than the headers this program was built with (an
// option it does not know would be dropped without a word, the protocol limits among them).
// Safe for concurrent use; the library stays open for the life of the process.
base::Result<const CurlLibrary*> LoadCurlLibrary();

}  // namespace vezevodu::common
