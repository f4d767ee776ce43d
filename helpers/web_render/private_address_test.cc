/*
 * Pins the address ranges, the host cut out of a URL and the refusals with tables of inputs and
 * expected results. The checks build on one another: a URL's host is extracted first, then judged
 * as a literal address or through the addresses its name resolves to. The localhost rows go
 * through the machine's own resolver, so they need one that knows that name.
 */
#include "helpers/web_render/private_address.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

using ::testing::HasSubstr;

TEST(ClassifyAddress, Ranges) {
  struct Case {
    const char* address;
    AddressKind kind;
  } cases[] = {
      {"127.0.0.1", AddressKind::kLoopback},
      {"127.255.255.254", AddressKind::kLoopback},
      {"::1", AddressKind::kLoopback},
      {"169.254.169.254", AddressKind::kLinkLocal},
      {"169.254.0.1", AddressKind::kLinkLocal},
      {"fe80::1", AddressKind::kLinkLocal},
      {"febf:ffff::1", AddressKind::kLinkLocal},
      {"10.0.0.1", AddressKind::kPrivate},
      {"10.255.255.255", AddressKind::kPrivate},
      {"172.16.0.1", AddressKind::kPrivate},
      {"172.31.255.255", AddressKind::kPrivate},
      {"192.168.1.1", AddressKind::kPrivate},
      {"fc00::1", AddressKind::kPrivate},
      {"fd12:3456::1", AddressKind::kPrivate},
      {"0.0.0.0", AddressKind::kUnspecified},
      {"0.1.2.3", AddressKind::kUnspecified},
      {"::", AddressKind::kUnspecified},
      {"::ffff:127.0.0.1", AddressKind::kLoopback},
      {"::ffff:169.254.169.254", AddressKind::kLinkLocal},
      {"::ffff:10.1.1.1", AddressKind::kPrivate},
      {"::ffff:0.0.0.0", AddressKind::kUnspecified},
      {"::127.0.0.1", AddressKind::kLoopback},
      // Just outside each range.
      {"172.15.255.255", AddressKind::kPublic},
      {"172.32.0.1", AddressKind::kPublic},
      {"192.167.1.1", AddressKind::kPublic},
      {"169.253.1.1", AddressKind::kPublic},
      {"11.0.0.1", AddressKind::kPublic},
      {"128.0.0.1", AddressKind::kPublic},
      {"fec0::1", AddressKind::kPrivate},
      {"fe7f::1", AddressKind::kPublic},
      {"fb00::1", AddressKind::kPublic},
      {"2001:db8::1", AddressKind::kPublic},
      {"::ffff:8.8.8.8", AddressKind::kPublic},
      {"8.8.8.8", AddressKind::kPublic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    bool literal = false;
    EXPECT_EQ(ClassifyAddress(c.address, &literal), c.kind);
    EXPECT_TRUE(literal);
  }
  // Starts as true, so that the last expectation holds only if the call itself writes false.
  bool literal = true;
  EXPECT_EQ(ClassifyAddress("example.com", &literal), AddressKind::kPublic);
  EXPECT_FALSE(literal);
}

TEST(UrlHost, Forms) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://Example.COM/a", "example.com"},
      {"https://user:pw@host:8080/x?y#z", "host"},
      {"http://[::ffff:127.0.0.1]:80/", "::ffff:127.0.0.1"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"http://a@b@127.0.0.1/", "127.0.0.1"},
      {"about:blank", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlHost(c.url), c.host);
  }
}

TEST(CheckUrlHost, LiteralsAndNames) {
  struct Case {
    const char* url;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"http://127.0.0.1:8080/", "127.0.0.1, a loopback address"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254, a link-local address"},
      {"http://[::ffff:127.0.0.1]/", "a loopback address"},
      {"http://[fe80::1]/", "a link-local address"},
      {"http://localhost/", "localhost ("},
      {"http://localhost./", "a loopback address"},
      {"http://8.8.8.8/", ""},
      {"about:blank", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    absl::Status status = CheckUrlHost(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
      // A substring is enough, as the resolver decides which loopback address stands behind
      // localhost.
      EXPECT_THAT(status.message(), HasSubstr(c.refusal));
    }
  }
}

}  // namespace
}  // namespace k27::web_render
