#include "agent/common/ensurefips/compliance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/common/ensurefips/tests/elf_fixture.h"
#include "agent/common/ensurefips/tls_policy.h"
#include "core/opensslutil/opensslutil.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::ensurefips {
namespace {

std::vector<std::string> Check(const std::string& path, int fd, base::Error* err_out = nullptr) {
  std::vector<std::string> lines;
  base::Error err = CheckCompliance(path, fd, [&](const std::string& l) { lines.push_back(l); });
  if (err_out != nullptr) *err_out = err;
  return lines;
}

TEST(CheckComplianceTest, CountsMarkedSymbols) {
  elftest::TempElf three(
      elftest::BuildElf({"SSL_CTX_new@OPENSSL_3.0.0", "main", "EVP_sha256@OPENSSL_3.0.0",
                         "RAND_bytes@OPENSSL_3.0.0", "memcpy@GLIBC_2.14"}));
  EXPECT_EQ(Check(three.path(), three.fd()), std::vector<std::string>{"found 3 OpenSSL symbols"});

  elftest::TempElf none(elftest::BuildElf({"main", "memcpy@GLIBC_2.14"}));
  EXPECT_EQ(Check(none.path(), none.fd()),
            std::vector<std::string>{
                "too few OpenSSL symbols found. Likely the binary has been stripped of symbols."});

  elftest::TempElf stripped(elftest::BuildElf({}, /*with_symtab=*/false));
  EXPECT_EQ(Check(stripped.path(), stripped.fd()),
            std::vector<std::string>{"could not count OpenSSL symbols in \"" + stripped.path() +
                                     "\": could not read symbol table: no symbol section. Likely "
                                     "the binary has been stripped of symbols."});
}

TEST(CheckComplianceTest, NotElfIsTheOnlyError) {
  elftest::TempElf script("#!/bin/sh\necho not an executable\n");
  base::Error err;
  EXPECT_TRUE(Check(script.path(), script.fd(), &err).empty());
  EXPECT_EQ(err.Text(),
            "could not parse \"" + script.path() + "\" as ELF executable: bad magic number");
}

TEST(CheckComplianceTest, RealAndStrippedExecutable) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> lines = Check(self, fd);
  ::close(fd);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("found ") && lines[0].ends_with(" OpenSSL symbols")) << lines[0];
  EXPECT_NE(lines[0], "found 0 OpenSSL symbols");

  const testutil::TempDir dir;
  const std::string copy = dir / "stripped";
  const std::string cmd = "objcopy --strip-all '" + self + "' '" + copy + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Check(copy, fd),
            std::vector<std::string>{"could not count OpenSSL symbols in \"" + copy +
                                     "\": could not read symbol table: no symbol section. Likely "
                                     "the binary has been stripped of symbols."});
  ::close(fd);
}

TEST(ProbeClientHelloTest, Layout) {
  const std::string h = BuildProbeClientHello(0x000A);
  auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(h[i])); };
  ASSERT_EQ(h.size(), 5u + 4 + 2 + 32 + 1 + 4 + 2 + 2 + 14);
  EXPECT_EQ(byte(0), 0x16u);  // handshake record
  EXPECT_EQ((byte(3) << 8) | byte(4), h.size() - 5);
  EXPECT_EQ(byte(5), 0x01u);  // ClientHello
  EXPECT_EQ((byte(6) << 16) | (byte(7) << 8) | byte(8), h.size() - 9);
  EXPECT_EQ((byte(9) << 8) | byte(10), 0x0303u);                          // TLS 1.2
  EXPECT_EQ(byte(43), 0u);                                                // no session id
  EXPECT_EQ(h.substr(44, 4), std::string("\x00\x02\x00\x0a", 4));         // one suite: 0x000A
  EXPECT_EQ(h.substr(48, 2), std::string("\x01\x00", 2));                 // no compression
  EXPECT_EQ(h.substr(50), std::string("\x00\x0e"                          // extensions, 14 bytes
                                      "\x00\x0a\x00\x04\x00\x02\x00\x17"  // secp256r1
                                      "\x00\x0b\x00\x02\x01\x00",         // uncompressed
                                      16));
}

// A server context that takes whatever cipher string a test gives it, outside the policy.
SSL_CTX* LooseContext(const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(InstallProcessTLSPolicy()); }
};

TEST_F(ProbeTest, PassesUnderTheProcessPolicy) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  base::Error err = ProbeFIPSMode(ctx);
  EXPECT_FALSE(err) << err.Text();
  SSL_CTX_free(ctx);
}

TEST_F(ProbeTest, FailsWhenThePolicyIsLoosened) {
  SSL_CTX* ctx = LooseContext("DES-CBC3-SHA:AES128-SHA:@SECLEVEL=0");
  ASSERT_NE(ctx, nullptr);
  base::Error err = ProbeFIPSMode(ctx);
  SSL_CTX* des = LooseContext("DES-CBC3-SHA:@SECLEVEL=0");
  if (des != nullptr) {
    // A library that still has 3DES accepts the decisive probe itself.
    EXPECT_EQ(err.Text(),
              "cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA was allowed - we're not in "
              "FIPS mode!");
    SSL_CTX_free(des);
  } else {
    // This OpenSSL build has no 3DES suites at all; the policy probe catches the loosening.
    EXPECT_EQ(err.Text(),
              "cipher suite TLS_RSA_WITH_AES_128_CBC_SHA was allowed - we're not in FIPS mode!");
    EXPECT_FALSE(ProbeFIPSMode(ctx, std::span<const uint16_t>(&kProbeCipherSuite, 1)));
  }
  SSL_CTX_free(ctx);
}

TEST_F(ProbeTest, OtherRefusalIsNotAPass) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);  // the TLS 1.2 hello is refused
  EXPECT_EQ(ProbeFIPSMode(ctx).Text(),
            "unable to verify fips mode, received other error: unsupported protocol");
  SSL_CTX_free(ctx);
}

struct Identity {
  std::string certificate_pem;
  std::string key_pem;
};

// What `write` puts into a memory BIO; empty when it fails.
template <class Write>
std::string PEMText(Write write) {
  opensslutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// `key` in PKCS #1 PEM form with a certificate self-signed by it, as the build makes them;
// empty texts for what cannot be made.
Identity SelfSigned(EVP_PKEY* generated) {
  opensslutil::PKeyPtr key(generated);
  Identity id;
  if (!key) return id;
  id.key_pem = PEMText([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  opensslutil::X509Ptr cert(X509_new());
  if (cert && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0) {
    id.certificate_pem = PEMText([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  }
  return id;
}

// The same key in PKCS #8 form, PEM "PRIVATE KEY".
std::string Pkcs8(const std::string& pkcs1_pem) {
  opensslutil::PKeyPtr key = opensslutil::PrivateKeyFromPEM(pkcs1_pem);
  if (!key) return "";
  return PEMText([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

TEST_F(ProbeTest, ProbeIdentityMustWorkUnderFIPS) {
  struct Case {
    std::string name;
    Identity id;
    std::string want_prefix;  // "" for a pass
  };
  const Identity build{kProbeCertificatePEM, kProbeKeyPEM};
  const Identity rsa3072 = SelfSigned(EVP_RSA_gen(3072));
  const Identity other = SelfSigned(EVP_RSA_gen(2048));
  const Case kCases[] = {
      {"the build's pair", build, ""},
      {"RSA 3072", rsa3072, ""},
      {"RSA 1024", SelfSigned(EVP_RSA_gen(1024)),
       "the probe key is not an RSA key of at least 2048 bits"},
      {"P-256", SelfSigned(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
       "loading the probe key: "},
      {"RSA in PKCS #8 form",
       {build.certificate_pem, Pkcs8(build.key_pem)},
       "loading the probe key: "},
      {"not a key",
       {build.certificate_pem,
        "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
       "loading the probe key: "},
      {"not a certificate",
       {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", build.key_pem},
       "loading the probe certificate: "},
      {"the certificate of another key",
       {other.certificate_pem, build.key_pem},
       "the probe certificate is not the probe key's"},
  };
  for (const Case& c : kCases) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    const base::Error err =
        ProbeFIPSMode(ctx, kProbeCipherSuites, c.id.certificate_pem, c.id.key_pem);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.want_prefix)) << c.name << ": " << err.Text();
    }
    SSL_CTX_free(ctx);
  }
}

// The build's pair is what the probe's constants say: a PKCS #1 RSA key of 2048 bits and a
// certificate for it whose template sets only the serial number, 1, signed with SHA-256.
TEST(ProbeIdentityTest, TheBuildsPairIsTheProbesOwn) {
  EXPECT_TRUE(std::string_view(kProbeKeyPEM).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  opensslutil::X509Ptr owned = opensslutil::CertificateFromPEM(kProbeCertificatePEM);
  X509* cert = owned.get();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(X509_get_ext_count(cert), 0);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
}

void RunCompliant(bool install_policy) {
  if (install_policy && InstallProcessTLSPolicy()) std::exit(9);
  Compliant();
  std::exit(0);
}

TEST(CompliantDeathTest, SucceedsUnderThePolicy) {
  EXPECT_EXIT(RunCompliant(true), ::testing::ExitedWithCode(0),
              "found [0-9]+ OpenSSL symbols\n.*FIPS compliance check successful: OpenSSL 3");
}

TEST(CompliantDeathTest, FailsClosedWithoutThePolicy) {
  // A fresh process (the policy is installed once per process and cannot be removed).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunCompliant(false), ::testing::ExitedWithCode(2),
              "(was allowed - we're not in FIPS mode!|unable to verify fips mode)");
}

}  // namespace
}  // namespace vezevodu::ensurefips
