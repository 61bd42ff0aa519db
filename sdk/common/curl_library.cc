/*
 * Opens libcurl at run time and fills a table of its functions, once per process. Open binds each
 * name, rejects a library that lacks one or is older than the headers used for the build, and
 * otherwise returns a pointer to its static table. LoadCurlLibrary keeps the first outcome,
 * success or failure, for later callers.
 */
#include "sdk/common/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "core/base/error.h"

namespace vezevodu::common {

namespace {

template <class F>
bool Bind(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

base::Result<const CurlLibrary*> Open() {
  // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps
  // libcurl's symbols out of other libraries' lookups.
  void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Errorf("loading libcurl: {}", why != nullptr ? why : kCurlLibraryName);
  }
  // Static because callers keep the pointer; after success the handle stays open, since the
  // function pointers are valid only while the library is loaded.
  static CurlLibrary lib;
  decltype(&curl_version_info) version_info = nullptr;
  std::string missing;
  Bind(handle, "curl_global_init", lib.global_init, missing);
  Bind(handle, "curl_easy_init", lib.easy_init, missing);
  Bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  Bind(handle, "curl_easy_perform", lib.easy_perform, missing);
  Bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  Bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  Bind(handle, "curl_slist_append", lib.slist_append, missing);
  Bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  Bind(handle, "curl_version_info", version_info, missing);
  // Must precede the call through version_info, which is null when that name was not found.
  if (!missing.empty()) {
    ::dlclose(handle);
    return base::Errorf("loading libcurl: {} has no function {}", kCurlLibraryName, missing);
  }
  const curl_version_info_data* info = version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < LIBCURL_VERSION_NUM) {
    const char* found = info != nullptr && info->version != nullptr ? info->version : "unknown";
    ::dlclose(handle);
    return base::Errorf("loading libcurl: version {} is older than {}, which this program needs",
                        found, LIBCURL_VERSION);
  }
  return &lib;
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurlLibrary() {
  static std::once_flag once;
  static base::Result<const CurlLibrary*> loaded = base::Error::New("libcurl not loaded");
  std::call_once(once, [] { loaded = Open(); });
  return loaded;
}

}  // namespace vezevodu::common
