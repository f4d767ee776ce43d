// What the egress point's GIO code shares: a reference-owning pointer to a GObject, an
// asynchronous GIO call's completion as a C++ callable, and a GError as an absl::Status.
//
//   GRef<GSocketClient> client(g_socket_client_new());
//   g_socket_client_connect_async(client.get(), address, cancellable, FinishPending,
//                                 Pending([](GObject* source, GAsyncResult* result) { … }));
//
// Thread-safety: like the objects they hold; completions run in the loop of the thread that
// started the call.

#ifndef HELPERS_WEB_RENDER_EGRESS_INTERNAL_GIO_ASYNC_H_
#define HELPERS_WEB_RENDER_EGRESS_INTERNAL_GIO_ASYNC_H_

#include <gio/gio.h>

#include <string_view>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"

namespace k27::web_render::egress {

// GRef owns one reference to a GObject of type T, or nothing.
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over the reference the caller holds (a *_new or a *_finish result).
  explicit GRef(T* adopted) : object_(adopted) {}
  // Ref adds a reference of its own.
  static GRef Ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GRef(object);
  }
  GRef(const GRef& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// AsyncDone is what an asynchronous GIO call runs when it completes.
using AsyncDone = absl::AnyInvocable<void(GObject* source, GAsyncResult* result)>;

// Pending wraps `done` as the user data of a GIO call whose callback is FinishPending; the call
// runs it once and frees it.
gpointer Pending(AsyncDone done);
void FinishPending(GObject* source, GAsyncResult* result, gpointer data);

// Post runs `task` from the loop of the calling thread (its thread-default main context), after
// the current call has returned: a completion that is known at once still comes later, as every
// GIO completion does.
void Post(absl::AnyInvocable<void()> task);

// FromGError is `error` as a status (CANCELLED for a cancelled call, UNAVAILABLE otherwise) with
// `context` before its message, and frees it.
absl::Status FromGError(GError* error, std::string_view context);

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_INTERNAL_GIO_ASYNC_H_
