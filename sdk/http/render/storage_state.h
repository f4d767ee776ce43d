// The storage state of a render: the cookies of its store and the `localStorage` of each origin,
// as one JSON object that a render can be given (`storage_state`) and can give back
// (`return_storage_state`, the "storage_state" artifact) in the same layout, so that a login made
// in one render carries to the next:
//
//   {"cookies": [{"name": "sid", "value": "…", "domain": "127.0.0.1", "path": "/", …}],
//    "origins": [{"origin": "http://127.0.0.1:8080",
//                 "local_storage": [{"name": "consent", "value": "yes"}]}]}
//
// `cookies` is an array of the shape of the request's `cookies` (session_options.h); `origins`
// names each origin once (scheme, host and port, as `ParseOrigin` reads them), with its items in
// order. Both members are optional.
//
//   std::optional<StorageState> state = ReadStorageState(request.storage_state);
//   Json wire = EncodeStorageState(*state);
//
// Thread-safety: plain values and functions without state.

#ifndef SDK_HTTP_RENDER_STORAGE_STATE_H_
#define SDK_HTTP_RENDER_STORAGE_STATE_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "k27/json_codec.h"
#include "sdk/http/render/session_options.h"

namespace k27::sdk::http::render_protocol {

// OriginStorage is the `localStorage` of one origin, its items as (name, value) in order.
struct OriginStorage {
  // origin is "scheme://host:port" as `OriginText` spells it.
  std::string origin;
  std::vector<std::pair<std::string, std::string>> local_storage;
};

struct StorageState {
  std::vector<Cookie> cookies;
  std::vector<OriginStorage> origins;
};

// OriginText spells `origin` as a page's `location.origin` does: "http://127.0.0.1:8080", the port
// left out when it is the scheme's default.
std::string OriginText(const Origin& origin);

// ReadStorageState reads a storage state: an object with, optionally, `cookies` (as
// `ReadCookies` takes them) and `origins` (an array of objects of an http(s) `origin` and
// `local_storage`, an array of objects of the strings `name` and `value`), and nothing else.
// Origins are spelt as OriginText spells them. nullopt for anything else.
std::optional<StorageState> ReadStorageState(const Json& value);

// EncodeStorageState is the object `ReadStorageState` reads back as `state`.
Json EncodeStorageState(const StorageState& state);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_STORAGE_STATE_H_
