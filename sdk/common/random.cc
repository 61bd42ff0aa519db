/*
 * Draws request ids from OpenSSL's random source and bounded numbers from one mutex-guarded
 * Mersenne Twister; the two paths share no state. A failed read of the random source becomes an
 * error in NewRequestID and an absent value in GenerateVqtRequestID. Reseeding and drawing take
 * the same lock, so they cannot interleave.
 */
#include "sdk/common/random.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "core/opensslutil/opensslutil.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::common {

namespace {

constexpr int kRequestIDBytes = 16;

struct ProcessRandom {
  std::mutex mu;
  std::mt19937_64 gen{std::random_device{}()};
};

ProcessRandom& Random() {
  static ProcessRandom* r = new ProcessRandom();  // lives for the whole process
  return *r;
}

// Atomic because it is incremented before the generator's lock is taken.
std::atomic<uint64_t> g_reseed_counter{0};

}  // namespace

base::Result<std::string> NewRequestID() {
  unsigned char b[kRequestIDBytes];
  if (RAND_bytes(b, sizeof b) != 1) {
    return base::Errorf("reading the random source: {}", opensslutil::FirstErrorText());
  }
  // Bytes 0-3, 4-5, 6-7, 8-9 and 10-15 in order, without separators.
  std::string out;
  out.reserve(2 * kRequestIDBytes);
  // The zero padding keeps the length at 32: byte 0x0a gives "0a", not "a".
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> GenerateVqtRequestID(std::string_view header_name,
                                                std::optional<std::string> value) {
  // A present but empty text counts as a value and is kept.
  if ((header_name != kRequestIDHeader && header_name != kClientRequestIDHeader) || value) {
    return value;
  }
  auto id = NewRequestID();
  if (!id.ok()) {
    Debugf("unable to generate vqt-request-id. {}", id.error());
    return std::nullopt;
  }
  Debugf("add request id for header: {}, with value: {}", header_name, *id);
  return std::move(id).value();
}

void ReseedProcessRandom() {
  const uint64_t n = ++g_reseed_counter;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ProcessRandom& r = Random();
  std::lock_guard lock(r.mu);
  // Calls that read the same clock value still seed differently, because n differs.
  r.gen.seed(n + static_cast<uint64_t>(now));
}

int64_t ProcessRandomInt63n(int64_t n) {
  // The distribution needs its lower bound not above its upper one.
  if (n <= 0) return 0;
  ProcessRandom& r = Random();
  std::lock_guard lock(r.mu);
  // Both bounds are inclusive: n = 5 draws 0 to 4.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(r.gen);
}

}  // namespace vezevodu::common
