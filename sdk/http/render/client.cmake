# The parent-side client: start a helper, send one request, collect the result.
# It speaks the frame protocol defined above; without it there is no client to build.
if(NOT TARGET k27::render_protocol)
  return()
endif()
k27_library(NAME k27_render_client EXPORT_NAME render_client
  SOURCES client.cc internal/helper_pool.cc internal/helper_process.cc internal/stderr_collector.cc
    internal/stream_checker.cc
  HEADERS client.h
  DEPS k27::render_protocol k27::render_display k27::json_codec k27::thread absl::status absl::statusor absl::time
  PRIVATE_DEPS absl::strings absl::flat_hash_map Threads::Threads)

if(K27_BUILD_TESTS)
  # The stand-in helper plays back a script of frames so that every misbehaviour can be tried.
  add_executable(fake_web_render_helper client_fake_helper.cc)
  target_link_libraries(fake_web_render_helper PRIVATE k27_render_protocol absl::strings)
  set_target_properties(fake_web_render_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY
    ${PROJECT_BINARY_DIR}/tests)
  k27_test(NAME client_test SOURCES client_test.cc internal/stream_checker_test.cc
    DEPS k27_render_client k27_test_support absl::strings)
  target_compile_definitions(client_test PRIVATE
    K27_FAKE_HELPER="$<TARGET_FILE:fake_web_render_helper>")
  add_dependencies(client_test fake_web_render_helper)

  # On pool fibers: with one worker a wait that held the thread would stall everything.
  add_executable(client_fiber_test client_fiber_test.cc)
  set_target_properties(client_fiber_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
    ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(client_fiber_test PRIVATE k27_render_client k27_thread k27_test_support
    absl::strings GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(client_fiber_test PRIVATE
    K27_FAKE_HELPER="$<TARGET_FILE:fake_web_render_helper>")
  add_dependencies(client_fiber_test fake_web_render_helper)
  foreach(workers 1 3)
    add_test(NAME client_fiber_test_${workers}_workers COMMAND client_fiber_test)
    set_tests_properties(client_fiber_test_${workers}_workers PROPERTIES
      ENVIRONMENT "K27_POOL_THREADS=${workers}" TIMEOUT 300)
    if(K27_TSAN)
      set_property(TEST client_fiber_test_${workers}_workers APPEND PROPERTY ENVIRONMENT
        "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/thread/thread/tsan.supp")
    endif()
  endforeach()
endif()

# The main paths against the real helper, on the test run's shared headless display.
if(K27_BUILD_TESTS AND K27_BUILD_HELPER)
  k27_test(NAME client_e2e_test SOURCES client_e2e_test.cc
    DEPS k27_render_client k27_test_support absl::strings LABELS e2e)
  target_compile_definitions(client_e2e_test PRIVATE
    K27_HELPER="$<TARGET_FILE:web-render-helper>")
  # Designated initializers of the test server's replies leave members at their defaults.
  target_compile_options(client_e2e_test PRIVATE -Wno-missing-field-initializers)
  add_dependencies(client_e2e_test web-render-helper)
  # The fixture is defined in tests/support, read after this folder: its properties by hand.
  set_tests_properties(client_e2e_test PROPERTIES
    FIXTURES_REQUIRED k27_headless_display
    ENVIRONMENT "K27_TEST_DISPLAY_FILE=${PROJECT_BINARY_DIR}/tests/headless-display/display")
endif()
