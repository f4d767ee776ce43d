# The parent-side client: start a helper, send one request, collect the result.
# It speaks the frame protocol defined above; without it there is no client to build.
if(NOT TARGET k27::render_protocol)
  return()
endif()
k27_library(NAME k27_render_client EXPORT_NAME render_client
  SOURCES client.cc client_display.cc internal/helper_process.cc internal/stream_checker.cc
  HEADERS client.h client_display.h
  DEPS k27::render_protocol k27::json_codec k27::thread absl::status absl::statusor absl::time
  PRIVATE_DEPS absl::strings absl::synchronization Threads::Threads)

if(K27_BUILD_TESTS)
  # The stand-in helper plays back a script of frames so that every misbehaviour can be tried.
  add_executable(fake_web_render_helper client_fake_helper.cc)
  target_link_libraries(fake_web_render_helper PRIVATE absl::strings)
  set_target_properties(fake_web_render_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY
    ${PROJECT_BINARY_DIR}/tests)
  k27_test(NAME client_test SOURCES client_test.cc internal/stream_checker_test.cc
    DEPS k27_render_client absl::strings)
  target_compile_definitions(client_test PRIVATE
    K27_FAKE_HELPER="$<TARGET_FILE:fake_web_render_helper>")
  add_dependencies(client_test fake_web_render_helper)
endif()
