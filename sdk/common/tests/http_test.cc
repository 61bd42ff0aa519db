/*
 * Checks how URLs are split and rebuilt, how header names are matched, and how requests and
 * responses are dumped as text. The URL tests run each row through ParseURL and compare the parts
 * or the exact error text, so a changed wording fails them too. The dump test joins both sides: a
 * parsed URL and a filled Header go into one request, whose dump must equal one literal string.
 */
#include "sdk/common/http.h"

#include <gtest/gtest.h>

namespace vezevodu::common {
namespace {

TEST(URLTest, Parse) {
  struct Case {
    std::string in;
    std::string scheme, host, path, query, request_uri, string;
  };
  // path holds the decoded text, while RequestURI() and String() keep the escapes: "/x%2Fy" gives
  // path "/x/y" but still goes out as "/x%2Fy". The scheme is lower-cased, the host is not, and
  // user info stays out of host.
  const Case cases[] = {
      {"https://h.test", "https", "h.test", "", "", "/", "https://h.test"},
      {"https://h.test:8443/a/b?x=1&y=2#frag", "https", "h.test:8443", "/a/b", "x=1&y=2",
       "/a/b?x=1&y=2", "https://h.test:8443/a/b?x=1&y=2"},
      {"HTTP://H.test/a%20b", "http", "H.test", "/a b", "", "/a%20b", "http://H.test/a%20b"},
      {"https://[::1]:443/p", "https", "[::1]:443", "/p", "", "/p", "https://[::1]:443/p"},
      {"https://user@h.test/", "https", "h.test", "/", "", "/", "https://user@h.test/"},
      {"/relative/path?q", "", "", "/relative/path", "q", "/relative/path?q", "/relative/path?q"},
      {"localhost:8081", "localhost", "", "", "", "/", "localhost:"},
      {"https://h.test/x%2Fy", "https", "h.test", "/x/y", "", "/x%2Fy", "https://h.test/x%2Fy"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
    if (c.in != "localhost:8081") {  // an opaque reference keeps only its scheme
      EXPECT_EQ(u->String(), c.string) << c.in;
    }
  }
}

TEST(URLTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://bad host/", "parse \"https://bad host/\": invalid character \" \" in host name"},
      {"https://h.test:abc", "parse \"https://h.test:abc\": invalid port \":abc\" after host"},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host"},
      {"https://h.test/%zz", "parse \"https://h.test/%zz\": invalid URL escape \"%zz\""},
      {"://h", "parse \"://h\": missing protocol scheme"},
      {"https://h.test/\n",
       "parse \"https://h.test/\\n\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Text(), c.want) << c.in;
  }
  // A scheme cannot start with a digit, so "1a" is taken as path text and its colon lands in the
  // first segment.
  auto colon = ParseURL("1a:b/c");
  ASSERT_FALSE(colon.ok());
  EXPECT_EQ(colon.error().Text(),
            "parse \"1a:b/c\": first path segment in URL cannot contain colon");
}

TEST(URLTest, EscapedPathOfASetPath) {
  URL u;
  u.SetPath("/a b/ü?");
  // The "?" must become %3F, or it would start a query; "ü" is two bytes in UTF-8 and so gives two
  // escapes.
  EXPECT_EQ(u.EscapedPath(), "/a%20b/%C3%BC%3F");
  EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
}

TEST(HeaderTest, CanonicalNamesAndCaseInsensitiveLookups) {
  EXPECT_EQ(CanonicalHeaderKey("vqt-request-id"), "Vqt-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-content-sha256"), "X-Content-Sha256");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Header h;
  h.Add("vqt-request-id", "a");
  h.Add("VQT-REQUEST-ID", "b");
  // Both spellings share one entry: Get returns the first value added, and the later Set replaces
  // the two with one.
  EXPECT_EQ(h.Get("Vqt-Request-Id"), "a");
  ASSERT_NE(h.Values("vqt-request-id"), nullptr);
  EXPECT_EQ(h.Values("vqt-request-id")->size(), 2u);
  h.Set("vqt-request-id", "c");
  EXPECT_EQ(h.Values("vqt-request-id")->size(), 1u);
  h.Del("VQT-request-ID");
  EXPECT_FALSE(h.Has("vqt-request-id"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(DumpTest, MasksCredentialsAndKeepsTheBodyReadable) {
  HTTPRequest r;
  r.method = "PUT";
  r.url = *ParseURL("https://h.test/p?q=1");
  r.header.Set("Authorization", "Signature secret-signature");
  r.header.Set("vqt-obo-token", "secret-token");
  r.header.Set("Content-Type", "application/json");
  r.body = NewBytesBody("{}");
  r.content_length = 2;
  auto dump = DumpRequestOut(r, true);
  ASSERT_TRUE(dump.ok());
  // Host leads, and the headers follow in name order rather than in the order they were set.
  EXPECT_EQ(*dump,
            "PUT /p?q=1 HTTP/1.1\r\nHost: h.test\r\nAuthorization: <masked>\r\nContent-Type: "
            "application/json\r\nVqt-Obo-Token: <masked>\r\n\r\n{}");
  // Dumping has to read the body, so it must leave one behind that can still be sent.
  EXPECT_EQ(*r.body->ReadAll(), "{}");

  HTTPResponse resp;
  resp.status_code = 200;
  resp.status = "200 OK";
  resp.header.Set("Content-Type", "text/plain");
  resp.body = NewBytesBody("body");
  // The declared length decides, not the four bytes really there: one over the limit drops the
  // body, while -1 below lets it through.
  resp.content_length = kMaxBodyLengthForLogging + 1;
  EXPECT_EQ(*DumpResponse(resp, true), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  resp.content_length = -1;
  EXPECT_EQ(*DumpResponse(resp, true), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody");
  EXPECT_EQ(*resp.body->ReadAll(), "body");
}

}  // namespace
}  // namespace vezevodu::common
