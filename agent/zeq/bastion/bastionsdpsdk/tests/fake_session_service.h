// Test helpers for the session service clients: a loopback stand-in for the bastion
// service's data and control planes, and an independent check of request signatures.
#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/common/tests/testutil.h"

namespace vezevodu::bastionsdpsdk::testing {

using common::testing::CannedResponse;
using common::testing::ReceivedRequest;

// A plain-HTTP service on 127.0.0.1 that answers through a settable handler (default: 200,
// a fresh "vqt-request-id" and {"items":[],"transactionId":"1"}), and can be made to hang
// until released or destroyed.
class FakeSessionService {
 public:
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;
  FakeSessionService();
  ~FakeSessionService();

  void SetHandler(Handler handler);
  // From now on every request waits without an answer until Release().
  void Hang();
  void Release();

  // "http://127.0.0.1:<port>".
  std::string url() const { return server_->url(); }
  // "127.0.0.1:<port>", the value of the "Host" header.
  std::string host() const;
  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

 private:
  CannedResponse Answer(const ReceivedRequest& r);

  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  bool hanging_ = false;
  std::unique_ptr<common::testing::LoopbackServer> server_;
};

// The public half of a key pair, as a key object that holds no private part.
std::shared_ptr<EVP_PKEY> PublicKeyOf(EVP_PKEY* key);

// Checks a received request's "Authorization" header as the service would: the parameters
// version "1", algorithm "rsa-sha256" and `key_id`; the signing string rebuilt from the
// request as received for the signed header names; the signature verified with
// `public_key`; when "x-content-sha256" is signed, the body's hash and length. Returns "" for
// a valid signature, otherwise what is wrong.
std::string CheckSignature(const ReceivedRequest& r, EVP_PKEY* public_key, std::string_view key_id);

// True for 32 lower-case hex digits (a generated request id).
bool IsRequestID(std::string_view id);

}  // namespace vezevodu::bastionsdpsdk::testing
