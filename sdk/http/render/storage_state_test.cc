#include "sdk/http/render/storage_state.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol {
namespace {

TEST(StorageStateTest, WhatIsWrittenReadsBack) {
  const Json wire = Json::parse(R"({
    "cookies": [{"name": "sid", "value": "abc", "domain": "127.0.0.1", "path": "/",
                 "http_only": true}],
    "origins": [{"origin": "HTTP://127.0.0.1:80", "local_storage": [
                   {"name": "consent", "value": "yes"}, {"name": "", "value": "\u00e9"}]},
                {"origin": "https://example.com:8443/ignored?path",
                 "local_storage": []}]})");
  std::optional<StorageState> state = ReadStorageState(wire);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->origins.size(), 2u);
  EXPECT_EQ(state->origins[0].origin, "http://127.0.0.1") << "spelt as location.origin is";
  EXPECT_EQ(state->origins[1].origin, "https://example.com:8443");
  EXPECT_EQ(state->origins[0].local_storage.size(), 2u);
  ASSERT_EQ(state->cookies.size(), 1u);
  const Json again = EncodeStorageState(*state);
  std::optional<StorageState> read_again = ReadStorageState(again);
  ASSERT_TRUE(read_again.has_value());
  EXPECT_EQ(EncodeStorageState(*read_again), again);
  EXPECT_TRUE(ReadStorageState(Json::object()).has_value()) << "both members are optional";
}

TEST(StorageStateTest, RefusesWhatALaterRenderCouldNotUse) {
  const std::vector<std::string> cases = {
      R"([])",
      R"({"cookie": []})",
      R"({"cookies": [{"name": "a=b", "value": "x"}]})",
      R"({"origins": {}})",
      R"({"origins": [{"origin": "file:///tmp", "local_storage": []}]})",
      R"({"origins": [{"origin": "http://a", "local_storage": [{"name": "k"}]}]})",
      R"({"origins": [{"origin": "http://a", "local_storage": [{"name": "k", "value": 1}]}]})",
      R"({"origins": [{"origin": "http://a", "local_storage": [], "extra": 1}]})",
      R"({"origins": [{"origin": "http://a", "local_storage": []},
                      {"origin": "http://a:80", "local_storage": []}]})",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ReadStorageState(Json::parse(c)).has_value());
    Json command = {
        {"type", "render"}, {"url", "http://127.0.0.1/"}, {"storage_state", Json::parse(c)}};
    absl::StatusOr<RenderRequest> decoded = DecodeRender(command);
    ASSERT_FALSE(decoded.ok());
    EXPECT_THAT(decoded.status().message(),
                ::testing::HasSubstr("invalid render request: storage_state must be"));
  }
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
