/*
 * Checks the address classification, the host parsing and the refusal verdicts against tables of
 * literal inputs, so it needs no network or resolver: the addresses a name "resolved to" are
 * handed in as strings. Each test walks its table and puts the current input or expected text in a
 * SCOPED_TRACE, so a failure names its row. The verdict tests share one helper that compares a
 * status with the text its refusal must contain. They also keep apart three outcomes that callers
 * treat differently: refused, allowed, and undecided until a lookup.
 */
#include "helpers/web_render/private_address.h"

#include <string>
#include <vector>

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
      {"fe80::1%lo", AddressKind::kLinkLocal},
      {"febf:ffff::1", AddressKind::kLinkLocal},
      {"10.0.0.1", AddressKind::kPrivate},
      {"10.255.255.255", AddressKind::kPrivate},
      {"172.16.0.1", AddressKind::kPrivate},
      {"172.31.255.255", AddressKind::kPrivate},
      {"192.168.1.1", AddressKind::kPrivate},
      {"100.64.0.1", AddressKind::kPrivate},
      {"100.127.255.255", AddressKind::kPrivate},
      {"192.0.0.170", AddressKind::kPrivate},
      {"198.18.0.1", AddressKind::kPrivate},
      {"198.19.255.255", AddressKind::kPrivate},
      {"fc00::1", AddressKind::kPrivate},
      {"fd12:3456::1", AddressKind::kPrivate},
      {"fd00:ec2::254", AddressKind::kPrivate},
      {"fec0::1", AddressKind::kPrivate},
      {"0.0.0.0", AddressKind::kUnspecified},
      {"0.1.2.3", AddressKind::kUnspecified},
      {"::", AddressKind::kUnspecified},
      {"224.0.0.1", AddressKind::kReserved},
      {"240.0.0.1", AddressKind::kReserved},
      {"255.255.255.255", AddressKind::kReserved},
      {"ff02::1", AddressKind::kReserved},
      {"100::1", AddressKind::kReserved},
      // IPv6 forms that carry an IPv4 address are what that address is.
      {"::ffff:127.0.0.1", AddressKind::kLoopback},
      {"::ffff:7f00:1", AddressKind::kLoopback},
      {"::ffff:169.254.169.254", AddressKind::kLinkLocal},
      {"::ffff:10.1.1.1", AddressKind::kPrivate},
      {"::ffff:0.0.0.0", AddressKind::kUnspecified},
      {"::127.0.0.1", AddressKind::kLoopback},
      {"::ffff:0:127.0.0.1", AddressKind::kLoopback},
      {"64:ff9b::127.0.0.1", AddressKind::kLoopback},
      {"64:ff9b::a9fe:a9fe", AddressKind::kLinkLocal},
      {"64:ff9b::8.8.8.8", AddressKind::kPublic},
      {"64:ff9b:1::8.8.8.8", AddressKind::kPrivate},
      {"2002:7f00:1::", AddressKind::kLoopback},
      {"2002:a00:1::1", AddressKind::kPrivate},
      {"2002:808:808::1", AddressKind::kPublic},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", AddressKind::kLoopback},  // client ~127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", AddressKind::kPublic},    // client 8.8.8.8
      // Just outside each range.
      {"172.15.255.255", AddressKind::kPublic},
      {"172.32.0.1", AddressKind::kPublic},
      {"192.167.1.1", AddressKind::kPublic},
      {"169.253.1.1", AddressKind::kPublic},
      {"100.63.255.255", AddressKind::kPublic},
      {"100.128.0.1", AddressKind::kPublic},
      {"192.0.1.1", AddressKind::kPublic},
      {"198.17.255.255", AddressKind::kPublic},
      {"198.20.0.1", AddressKind::kPublic},
      {"223.255.255.255", AddressKind::kPublic},
      {"11.0.0.1", AddressKind::kPublic},
      {"128.0.0.1", AddressKind::kPublic},
      {"fe7f::1", AddressKind::kPublic},
      {"fb00::1", AddressKind::kPublic},
      {"64:ff9b:2::1", AddressKind::kPublic},
      {"2001:db8::1", AddressKind::kPublic},
      {"2001:1::1", AddressKind::kPublic},
      {"::ffff:8.8.8.8", AddressKind::kPublic},
      {"8.8.8.8", AddressKind::kPublic},
      {"192.0.2.1", AddressKind::kPublic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Starts as the opposite of the expected value, so a classifier that leaves the flag unwritten
    // fails.
    bool literal = false;
    EXPECT_EQ(ClassifyAddress(c.address, &literal), c.kind);
    // The kind alone proves little for the public rows, since text that does not parse is kPublic
    // too; the flag tells the two apart.
    EXPECT_TRUE(literal);
  }
  for (const char* name : {"example.com", "127.1", "0x7f000001", "10.0.0.1%eth0", ""}) {
    SCOPED_TRACE(name);
    bool literal = true;
    EXPECT_EQ(ClassifyAddress(name, &literal), AddressKind::kPublic);
    EXPECT_FALSE(literal);
  }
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

// All trailing dots go, not just one, and a lone "[" stays as it is because it encloses nothing.
TEST(NormalizeHost, Forms) {
  struct Case {
    const char* host;
    const char* normalized;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"[::1]", "::1"},
      {"LOCALHOST..", "localhost"},
      {"a.b", "a.b"},
      {"[", "["},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(NormalizeHost(c.host), c.normalized);
  }
}

// Refusal is the text a refusal must contain; empty for a host that passes.
void ExpectVerdict(const absl::Status& status, const std::string& refusal) {
  // Empty needs its own branch: every string contains the empty string, so the substring check
  // below would accept any refusal.
  if (refusal.empty()) {
    EXPECT_TRUE(status.ok()) << status;
  } else {
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << status;
    // A substring is enough, so a row can give only the part that matters, such as "a private
    // address", without the rest of the message.
    EXPECT_THAT(std::string(status.message()), HasSubstr(refusal));
  }
}

// The hosts are already normalized, as the function requires. "app.localhost" is refused because
// it lies under localhost; "notlocalhost" lacks the separating dot and "localhost.example.com"
// lies under another domain, so both need a lookup.
TEST(CheckHostWithoutLookup, LiteralsAndLocalhostNames) {
  struct Case {
    const char* host;
    bool needs_lookup;
    std::string refusal;
  } cases[] = {
      {"127.0.0.1", false, "127.0.0.1, a loopback address"},
      {"::ffff:a9fe:a9fe", false, "::ffff:a9fe:a9fe, a link-local address"},
      {"64:ff9b::10.0.0.1", false, "a private address"},
      {"0.0.0.0", false, "an unspecified address"},
      {"localhost", false, "localhost (127.0.0.1), a loopback address"},
      {"app.localhost", false, "app.localhost (127.0.0.1), a loopback address"},
      {"8.8.8.8", false, ""},
      {"2001:db8::1", false, ""},
      {"localhost.example.com", true, ""},
      {"notlocalhost", true, ""},
      {"example.com", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::optional<absl::Status> verdict = CheckHostWithoutLookup(c.host);
    ASSERT_EQ(!verdict.has_value(), c.needs_lookup);
    if (verdict.has_value()) ExpectVerdict(*verdict, c.refusal);
  }
}

// The refusal names the offending address, not the first in the list. "not-an-address" matters
// because ClassifyAddress calls such text kPublic: a check that looked only at the kind would let
// it through.
TEST(CheckResolvedHost, AnyAddressInsideRefuses) {
  struct Case {
    std::vector<std::string> addresses;
    std::string refusal;
  } cases[] = {
      {{"93.184.216.34"}, ""},
      {{"93.184.216.34", "2606:2800:220:1::1"}, ""},
      // Mixed answers: one address inside is enough.
      {{"93.184.216.34", "10.0.0.5"}, "name.test (10.0.0.5), a private address"},
      {{"2606:2800:220:1::1", "::ffff:127.0.0.1"}, "(::ffff:127.0.0.1), a loopback address"},
      {{"64:ff9b::a9fe:a9fe"}, "a link-local address"},
      {{}, "name.test: the name does not resolve (no address)"},
      {{"not-an-address"}, "the name does not resolve"},
  };
  for (const Case& c : cases) {
    // The host is the same in every row, so the expected text serves as the label.
    SCOPED_TRACE(c.refusal);
    ExpectVerdict(CheckResolvedHost("name.test", c.addresses), c.refusal);
  }
}

// Runs whole URLs through host extraction and the verdict together, so "LOCALHOST" and
// "localhost." must end up as the same name. The renderer's navigation policy lets a URL without a
// verdict go on, so a literal that wrongly came back undecided would not be stopped there.
TEST(CheckUrlHostWithoutLookup, LiteralsAndLocalhostNamesOnly) {
  struct Case {
    const char* url;
    bool needs_lookup;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"http://127.0.0.1:8080/", false, "127.0.0.1, a loopback address"},
      {"http://169.254.169.254/latest/meta-data/", false, "169.254.169.254, a link-local address"},
      {"http://[::ffff:127.0.0.1]/", false, "a loopback address"},
      {"http://[fe80::1]/", false, "a link-local address"},
      {"http://user@10.0.0.1:8080/x", false, "10.0.0.1, a private address"},
      {"http://LOCALHOST/", false, "localhost (127.0.0.1), a loopback address"},
      {"http://localhost./", false, "a loopback address"},
      {"http://printer.localhost/", false, "printer.localhost (127.0.0.1), a loopback address"},
      {"http://8.8.8.8/", false, ""},
      {"about:blank", false, ""},
      // A name is never resolved here: it is the egress point's.
      {"http://nowhere.invalid/", true, ""},
      {"https://example.com/", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<absl::Status> verdict = CheckUrlHostWithoutLookup(c.url);
    // "nowhere.invalid" can never resolve, so an implementation that did look names up would
    // return a refusal and fail here. "about:blank" has no host and must give OK rather than no
    // verdict.
    ASSERT_EQ(!verdict.has_value(), c.needs_lookup);
    if (verdict.has_value()) ExpectVerdict(*verdict, c.refusal);
  }
}

}  // namespace
}  // namespace k27::web_render
