// Real public keys for the tests of the readers of authorized keys files (made once with
// ssh-keygen; the private halves were not kept), and the re-encodings of a key that sshd
// still takes for the same key.
#pragma once

#include <string>
#include <string_view>

#include "tools/testutil/oracles.h"

namespace vezevodu::keyfile::testkeys {

inline constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK93NvQ9ZHYG3k4N5kWsrP/Orbm5L42OipS0EWeTBibd "
    "ed25519@fixture";
inline constexpr std::string_view kOtherEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINANBIQI97arxum3yMuwp+9v3hZ6wkxS6fjzdY2ZArIS "
    "other@fixture";
inline constexpr std::string_view kRSA =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCnKbuFwI+PJ+3ETl7VUuMs0hT7luCa/d1UMoZU9QvBWqWNADJPRHEUwppUqq7G"
    "68ulEXK1kGoYZKjakxASPf5NwkTaNaC0phEydJhLc2rfS13piirMMEk7eROwoAOUASiXDDJcqOfqZ+vs8vM4pvhzN0lp"
    "4ivLw5BvOmfhm775fcjItf1qSOXxxAcxYE7rma2E7eSs37wWazYOhcZy/KX4F8xCK+gBjsDulIl1Cw/40lthA+YzYayP"
    "/T1a2VtKRK5ujf4C7rtW8RYcc81arp6s9pm13vPqI8tACLksIK3qSUTcbj0NrrzwIO2O7My4kNYRetzI0HLXwGVu04oC"
    "cs9P rsa@fixture";
inline constexpr std::string_view kECDSA =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBLpQEl9ySNs34Dpsn0Vor+KG4SQaJpFqBphe+HV6"
    "/eIVpeQpJPAY59TDi/U6x1jKFrVMKK+YaZhzBi4do3E92T8= ecdsa@fixture";
// A certificate of kEd25519, signed by a throw-away authority.
inline constexpr std::string_view kEd25519Cert =
    "ssh-ed25519-cert-v01@openssh.com "
    "AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAID5S/vFRvc8UG2+6+S+/BAaWQ/XIIA0IDLiVQMpR"
    "bLNLAAAAIK93NvQ9ZHYG3k4N5kWsrP/Orbm5L42OipS0EWeTBibdAAAAAAAAAAAAAAABAAAAB2ZpeHR1cmUAAAAHAAAA"
    "A2FubgAAAAAAAAAA//////////8AAAAAAAAAggAAABVwZXJtaXQtWDExLWZvcndhcmRpbmcAAAAAAAAAF3Blcm1pdC1h"
    "Z2VudC1mb3J3YXJkaW5nAAAAAAAAABZwZXJtaXQtcG9ydC1mb3J3YXJkaW5nAAAAAAAAAApwZXJtaXQtcHR5AAAAAAAA"
    "AA5wZXJtaXQtdXNlci1yYwAAAAAAAAAAAAAAMwAAAAtzc2gtZWQyNTUxOQAAACCMoALmYRdh3+jZRKtg8iuNfBXRuD9g"
    "x7LV28HagkIpiwAAAFMAAAALc3NoLWVkMjU1MTkAAABAYozgyKahmZcKLrPIcGft6mcka9dkvkuGA56O9vuw+TE2OX9l"
    "YuzQdT3321T09qqT8ZxIvn0PwYhVmmgiOmygBg== ed25519@fixture";

// The key's type word and base64 text, without the comment.
inline std::string TypeAndBase64(std::string_view key) {
  const size_t second = key.find(' ', key.find(' ') + 1);
  return std::string(key.substr(0, second));
}

// kRSA with its public exponent written with an extra leading zero byte: another text, the
// same key for sshd.
inline std::string RSAWithLeadingZero() {
  const std::string text = TypeAndBase64(kRSA);
  const std::string b64 = text.substr(text.find(' ') + 1);
  const std::string blob = testutil::FromStdBase64(b64).value();
  // "ssh-rsa" (4 + 7 bytes), then the exponent: length 3, bytes 01 00 01.
  const size_t e_at = 11;
  std::string out = blob.substr(0, e_at);
  out += std::string("\0\0\0\x04\0", 5) + blob.substr(e_at + 4, 3) + blob.substr(e_at + 7);
  return "ssh-rsa " + testutil::StdBase64(out) + " re-encoded";
}

}  // namespace vezevodu::keyfile::testkeys
