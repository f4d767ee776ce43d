# The headless display: a library of its own, apart from the client, because the helper starts the
# same display for itself and must not link the client to do so. The client links it publicly, so
# that `client_display.h` comes with k27::render_client as it always did.
k27_library(NAME k27_render_display EXPORT_NAME render_display
  SOURCES client_display.cc
  HEADERS client_display.h
  DEPS absl::status absl::statusor absl::time
  PRIVATE_DEPS absl::strings)

if(K27_BUILD_TESTS)
  # The test talks to the server as a plain X client does (libX11).
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(K27_X11 REQUIRED IMPORTED_TARGET x11)
  k27_test(NAME client_display_test SOURCES client_display_test.cc internal/test_x_client.cc
    DEPS k27_render_display k27_test_support PkgConfig::K27_X11 absl::strings)
endif()
