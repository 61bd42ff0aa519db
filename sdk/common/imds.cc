/*
 * Holds the process-wide root address of the metadata service and wraps a dispatcher so that
 * requests to it go out directly. The root sits behind one mutex; the base functions read it anew
 * on each call, so a test override takes effect at once. The wrapper changes only a copy of the
 * request's options and leaves sending to the inner dispatcher.
 */
#include "sdk/common/imds.h"

#include <mutex>

#include "sdk/common/curl_dispatcher.h"

namespace vezevodu::common {

namespace {

std::mutex g_mu;
std::string& Root() {
  // Allocated once and never deleted, so it remains usable while other static objects are being
  // destroyed.
  static std::string* root = new std::string(kInstanceMetadataRoot);
  return *root;
}

class DirectDispatcher : public HTTPRequestDispatcher {
 public:
  DirectDispatcher(base::Duration timeout, std::shared_ptr<HTTPRequestDispatcher> inner)
      : timeout_(timeout), inner_(std::move(inner)) {}
  base::Result<ResponsePtr> Do(const HTTPRequest& request) override {
    // The request is const, so options are changed on a copy; the copy shares the caller's body
    // pointer.
    HTTPRequest direct = request;
    direct.options.bypass_proxy = true;
    // The shorter limit wins: with a 5 s timeout_, a request asking for 10 s or nothing gets 5 s,
    // one asking for 2 s keeps it.
    if (timeout_ > base::Duration::zero() &&
        (!direct.options.timeout || *direct.options.timeout > timeout_)) {
      direct.options.timeout = timeout_;
    }
    return inner_->Do(direct);
  }

 private:
  base::Duration timeout_;
  std::shared_ptr<HTTPRequestDispatcher> inner_;
};

}  // namespace

std::string InstanceMetadataRoot() {
  std::lock_guard lock(g_mu);
  return Root();
}

std::string InstanceMetadataV2Base() {
  // Takes no lock here: InstanceMetadataRoot locks g_mu, and std::mutex must not be locked twice
  // by one thread.
  return InstanceMetadataRoot() + std::string(kInstanceMetadataV2Prefix);
}

std::string InstanceMetadataV1Base() {
  return InstanceMetadataRoot() + std::string(kInstanceMetadataV1Prefix);
}

ScopedInstanceMetadataRootForTesting::ScopedInstanceMetadataRootForTesting(std::string root) {
  std::lock_guard lock(g_mu);
  // Saving the current root lets scopes nest, provided they end in reverse order of creation.
  previous_ = Root();
  Root() = std::move(root);
}

ScopedInstanceMetadataRootForTesting::~ScopedInstanceMetadataRootForTesting() {
  std::lock_guard lock(g_mu);
  Root() = previous_;
}

std::shared_ptr<HTTPRequestDispatcher> NewInstanceMetadataDispatcher(
    base::Duration timeout, std::shared_ptr<HTTPRequestDispatcher> inner) {
  if (!inner) {
    DispatcherOptions options;
    options.timeout = base::Duration::zero();  // the wrapper sets the request's own limit
    inner = NewDefaultDispatcher(options);
  }
  return std::make_shared<DirectDispatcher>(timeout, std::move(inner));
}

}  // namespace vezevodu::common
