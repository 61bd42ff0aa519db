/*
 * Performs one HTTP exchange per call of Do over libcurl, with the whole response body held in
 * memory before it is returned. Do makes sure the library is loaded, refuses a request with a bad
 * scheme, host or header, reads the body, configures a fresh handle and runs the transfer.
 * Meanwhile libcurl calls OnHeader, OnBody and OnProgress, which share one Exchange on Do's stack;
 * the flags they leave there let Do tell an oversized body or an ended context from other
 * transport failures. Calls on one dispatcher share the loaded library and the options, which are
 * only read.
 */
#include "sdk/common/curl_dispatcher.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "agent/common/ensurefips/tls_policy.h"
#include "core/base/text.h"
#include "sdk/common/curl_library.h"

namespace vezevodu::common {

namespace {

constexpr long kMaxRedirects = 10;
constexpr std::string_view kHostLinePrefix = "Host: ";

// The TLS policy, then libcurl, opened and initialised once per process.
base::Result<const CurlLibrary*> GlobalInit() {
  static std::once_flag once;
  static base::Result<const CurlLibrary*> result = base::Error::New("libcurl not initialised");
  // Runs once even when it ends in an error, so that first error is returned to every later
  // request in the process.
  std::call_once(once, [] {
    // The TLS policy must be in place before libcurl initialises OpenSSL.
    if (base::Error err = ensurefips::InstallProcessTLSPolicy()) {
      result = base::Wrapf(err, "installing the TLS policy: {}", err.Text());
      return;
    }
    result = LoadCurlLibrary();
    if (!result.ok()) return;
    const CurlLibrary& curl = **result;
    if (CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      result = base::Errorf("initialising libcurl: {}", curl.easy_strerror(rc));
    }
  });
  return result;
}

// "GET" -> "Get", as transport errors name the operation.
std::string OperationName(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// The URL for messages, with any password replaced.
std::string RedactedURL(const URL& url) {
  URL copy = url;
  // Splits at the first colon: "user:a:b" becomes "user:xxxxx", while userinfo without a colon
  // stays as it is.
  if (size_t colon = copy.userinfo.find(':'); colon != std::string::npos) {
    copy.userinfo = copy.userinfo.substr(0, colon) + ":xxxxx";
  }
  return copy.String();
}

// The end also loses CR and LF, which libcurl leaves on the header lines it hands over.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ValidHeaderName(std::string_view name) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kExtra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Refuses control characters, CR and LF among them, and DEL, but lets tabs, bytes from 0x80 up and
// an empty value through.
bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// What the libcurl callbacks and Do share during one transfer; libcurl holds its address, so it
// has to stay in place until easy_perform returns.
struct Exchange {
  const HTTPRequest* request = nullptr;
  int64_t max_body = 0;
  bool too_big = false;
  bool context_ended = false;
  HTTPResponse response;
  std::string body;
};

// Called once per header line, status lines included. "HTTP/1.1 404 Not Found" gives proto
// "HTTP/1.1", status_code 404 and status "404 Not Found"; without a reason phrase the text comes
// from StatusText. A later status line starts the fields afresh, so the last response is the one
// that remains.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line = Trim(std::string_view(data, len));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect, a 100 Continue or a proxy's CONNECT answer).
    ex->response.header = Header();
    const size_t sp = line.find(' ');
    ex->response.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : Trim(line.substr(sp + 1));
    const size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? "" : Trim(rest.substr(sp2 + 1));
    int status = 0;
    for (char c : code)
      status = std::isdigit(static_cast<unsigned char>(c)) ? status * 10 + (c - '0') : status;
    ex->response.status_code = status;
    ex->response.status =
        fmt::format("{} {}", status, reason.empty() ? StatusText(status) : reason);
    return len;
  }
  // The blank line that ends the header block has no colon and is passed over, yet its length is
  // still returned: a different count would abort the transfer.
  if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    ex->response.header.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // Tested before appending, so the buffer stays within max_body; a body of exactly max_body bytes
  // is accepted.
  if (static_cast<int64_t>(ex->body.size() + len) > ex->max_body) {
    ex->too_big = true;
    return 0;  // ends the transfer
  }
  ex->body.append(data, len);
  return len;
}

// libcurl calls this regularly during the transfer, even when no data moves, which is how a
// cancellation reaches a stalled exchange.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->request->context.Err()) {
    ex->context_ended = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

struct CurlFree {
  const CurlLibrary* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct SlistFree {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

class CurlDispatcher : public HTTPRequestDispatcher {
 public:
  explicit CurlDispatcher(DispatcherOptions options) : options_(std::move(options)) {}

  base::Result<ResponsePtr> Do(const HTTPRequest& request) override {
    const std::string op = OperationName(request.method);
    const std::string shown_url = RedactedURL(request.url);
    auto fail = [&](std::string_view why) {
      return base::Errorf("{} {}: {}", op, base::Quote(shown_url), why);
    };
    // Wraps the context's error rather than only quoting its text, so a cancellation or a passed
    // deadline can still be recognised by identity.
    auto fail_context = [&](const base::Error& ctx_err) {
      return base::Wrapf(ctx_err, "{} {}: {}", op, base::Quote(shown_url), ctx_err.Text());
    };
    base::Result<const CurlLibrary*> loaded = GlobalInit();
    if (!loaded.ok()) return fail(loaded.error().Text());
    const CurlLibrary& lib = **loaded;
    if (base::Error err = request.context.Err()) return fail_context(err);
    if (request.url.scheme != "http" && request.url.scheme != "https") {
      return fail(fmt::format("unsupported protocol scheme {}", base::Quote(request.url.scheme)));
    }
    if (request.url.host.empty()) return fail("no Host in request URL");
    // A line break in a header value (a key id made of a token that a peer sent, say) would
    // let that peer add header lines of its own: refuse to send such a request.
    for (const auto& [name, values] : request.header.fields()) {
      if (!ValidHeaderName(name)) {
        return fail(fmt::format("invalid header field name {}", base::Quote(name)));
      }
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) {
          return fail(fmt::format("invalid header field value for {}", base::Quote(name)));
        }
      }
    }
    if (!ValidHeaderValue(request.host)) return fail("invalid Host header");

    std::optional<std::string> body;
    // Read only after the checks above, so a request they refuse leaves its body unread; from here
    // it is closed whether or not reading worked.
    if (request.body) {
      auto read = request.body->ReadAll();
      (void)request.body->Close();
      if (!read.ok()) return fail(read.error().Text());
      body = std::move(read).value();
    }

    std::unique_ptr<CURL, CurlFree> curl(lib.easy_init(), CurlFree{&lib});
    if (!curl) return fail("creating a libcurl handle failed");
    CURL* h = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.request = &request;
    ex.max_body = options_.max_response_body;

    const std::string url = request.url.String();
    lib.easy_setopt(h, CURLOPT_URL, url.c_str());
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Peers are always verified; there is deliberately no way to turn this off.
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (options_.follow_redirects) {
      lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      lib.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
      // Never downgrade from https to http on a redirect.
      lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                      request.url.scheme == "https" ? "https" : "http,https");
    }
    if (request.options.bypass_proxy) {
      // An empty proxy string overrides the proxy environment variables; leaving the option unset
      // would let them apply.
      lib.easy_setopt(h, CURLOPT_PROXY, "");
      lib.easy_setopt(h, CURLOPT_NOPROXY, "*");
    }

    // The overall limit: the shortest of the dispatcher's, the request's and the context's.
    std::optional<base::Duration> limit;
    if (options_.timeout > base::Duration::zero()) limit = options_.timeout;
    if (request.options.timeout && (!limit || *request.options.timeout < *limit)) {
      limit = request.options.timeout;
    }
    if (auto deadline = request.context.Deadline()) {
      const base::Duration left = *deadline - request.context.clock().Now();
      if (left <= base::Duration::zero()) return fail_context(ErrDeadlineExceeded());
      if (!limit || left < *limit) limit = left;
    }
    if (limit) {
      // Rounded up so that the transfer does not time out just before the context's deadline, when
      // Err would still report a live context. The floor of 1 matters because libcurl takes 0 as
      // no limit: 1500.2 ms becomes 1501, and a request time-out of zero becomes 1.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
      lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }

    // Method and body.
    if (request.method == "GET" && !body) {
      lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      lib.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST") {
        lib.easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        // Also reached by a GET with a body: POSTFIELDS below would turn the request into a POST,
        // and the custom verb keeps its name.
        lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      const bool sends_length =
          body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
      if (sends_length) {
        // Without a body these methods send a length of 0. POSTFIELDS must be set even then, or
        // libcurl would ask its read callback for the data.
        if (!body) body.emplace();
        lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // libcurl does not copy this data, so body is declared before the handle and must stay
        // unchanged until the transfer ends.
        lib.easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      }
    }

    // Header fields as given, except the length (written from the body) and the host.
    std::unique_ptr<curl_slist, SlistFree> headers(nullptr, SlistFree{&lib});
    auto add = [&](const std::string& line) {
      curl_slist* next = lib.slist_append(headers.get(), line.c_str());
      // For a list that already has entries, next is the same head pointer, so the old owner must
      // let go first; a plain reset would free the list just extended.
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    for (const auto& [name, values] : request.header.fields()) {
      if (name == "Content-Length" || name == "Host") continue;
      // In libcurl's list "X;" sends X with an empty value, whereas "X:" would remove the field.
      for (const auto& v : values) add(v.empty() ? name + ";" : name + ": " + v);
    }
    // The Host line is always written here, never by libcurl: libcurl leaves out a default
    // port (":443" for https, ":80" for http), while the signature covers the URL's host
    // with its port exactly as written, and a strict verifier compares the two.
    add(std::string(kHostLinePrefix) + (request.host.empty() ? request.url.host : request.host));
    add("Expect:");  // no "100-continue" round trip
    // A name with nothing after the colon drops libcurl's own default, here the form type it gives
    // to posted data.
    if (body && !request.header.Has("Content-Type")) add("Content-Type:");
    if (!request.header.Has("Accept")) add("Accept:");
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    lib.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    lib.easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = lib.easy_perform(h);
    if (rc != CURLE_OK) {
      if (ex.too_big) {
        return fail(fmt::format("response body exceeds {} bytes", options_.max_response_body));
      }
      // The context is blamed only when OnProgress saw it end or the time limit ran out; another
      // failure keeps its own message even if the context has ended meanwhile. A time-out from the
      // options, with the context still live, also falls through to libcurl's text.
      if (base::Error ctx_err = request.context.Err();
          ctx_err && (ex.context_ended || rc == CURLE_OPERATION_TIMEDOUT)) {
        return fail_context(ctx_err);
      }
      return fail(errbuf[0] != '\0' ? std::string(Trim(errbuf)) : lib.easy_strerror(rc));
    }
    auto response = std::make_shared<HTTPResponse>(std::move(ex.response));
    // Counts the bytes received, not what a Content-Length field claimed, and is taken before the
    // body is moved out.
    response->content_length = static_cast<int64_t>(ex.body.size());
    response->body = NewBytesBody(std::move(ex.body));
    return ResponsePtr(response);
  }

 private:
  DispatcherOptions options_;
};

}  // namespace

std::shared_ptr<HTTPRequestDispatcher> NewDefaultDispatcher(DispatcherOptions options) {
  return std::make_shared<CurlDispatcher>(std::move(options));
}

}  // namespace vezevodu::common
