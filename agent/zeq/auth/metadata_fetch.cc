/*
 * Sends one authorised GET and returns its outcome as a plain struct, and passes a dispatcher
 * through a chain of caller-supplied changes. HttpGet fills its result in stages: nothing before a
 * response arrives, then the status code, then the body. The two functions share no state.
 */
#include "agent/zeq/auth/metadata_fetch.h"

#include "sdk/common/context.h"
#include "sdk/common/imds.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::auth {

namespace {

constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr int kStatusOK = 200;
// Marks a PEM private key of any kind ("PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY",
// "ENCRYPTED PRIVATE KEY").
constexpr std::string_view kPrivateKeyMarker = "PRIVATE KEY-----";
constexpr std::string_view kWithheldBody = "<withheld: the answer holds a private key>";

}  // namespace

HTTPGetResult HttpGet(common::HTTPRequestDispatcher& dispatcher, const std::string& url) {
  common::HTTPRequest request;
  request.method = "GET";
  auto parsed = common::ParseURL(url);
  // A URL that does not parse ends here with status 0, before the dispatcher is used.
  if (!parsed.ok()) return {.error = parsed.error()};
  request.url = std::move(parsed).value();
  request.header.Set(kAuthorizationHeader, std::string(common::kInstanceMetadataAuthorization));
  request.context = common::Context::Background();
  request.options.bypass_proxy = true;
  request.options.timeout = kMetadataFetchTimeout;

  auto sent = dispatcher.Do(request);
  if (!sent.ok()) return {.error = sent.error()};
  const common::ResponsePtr& response = *sent;
  if (!response) return {.error = base::Error::New("the HTTP dispatcher returned no response")};
  common::IfDebug([&] {
    // A dump that fails is logged as its error text and does not fail the fetch.
    auto dump = common::DumpResponse(*response, /*with_body=*/false);
    common::Logf("Dump Response {}", dump.ok() ? *dump : dump.error().Text());
  });

  HTTPGetResult out;
  out.status_code = response->status_code;
  if (response->body) {
    auto bytes = response->body->ReadAll();
    (void)response->body->Close();
    // The body is already closed here, so a read error leaves nothing open; the result keeps the
    // status code.
    if (!bytes.ok()) {
      out.error = bytes.error();
      return out;
    }
    out.body = std::move(bytes).value();
  }
  if (response->status_code != kStatusOK) {
    const bool secret = out.body.find(kPrivateKeyMarker) != std::string::npos;
    base::Error err = base::Errorf(
        "HTTP Get failed: URL: {}, Status: {}, Message: {}", url,
        response->status.empty() ? common::StatusLine(response->status_code) : response->status,
        secret ? kWithheldBody : out.body);
    // The message above has its own copy of the text, so clearing the body keeps a failed answer
    // from being taken for the resource.
    out.body.clear();
    out.error = err;
    return out;
  }
  return out;
}

base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> ApplyDispatcherModifiers(
    std::shared_ptr<common::HTTPRequestDispatcher> dispatcher,
    const DispatcherModifiers& modifiers) {
  for (const auto& modify : modifiers) {
    if (!modify) continue;
    auto next = modify(dispatcher);
    base::Error err = next.error();
    // The dereference is reached only when there is no error, since a failed result holds no
    // dispatcher to test.
    if (!err && !*next) err = base::Error::New("the dispatcher modifier returned no dispatcher");
    if (err) {
      common::Debugf("An error occurred when attempting to modify the dispatcher. Error was: {}",
                     err);
      return err;
    }
    dispatcher = std::move(next).value();
  }
  return dispatcher;
}

}  // namespace vezevodu::auth
