# k27_library(NAME <target> [EXPORT_NAME <name>] SOURCES ... HEADERS ... [DEPS ...] [PRIVATE_DEPS ...])
#
# A library of the toolkit: built from the tree with the source root as include root, installed with
# its headers at the same relative paths, exported as k27::<EXPORT_NAME>.
function(k27_library)
  cmake_parse_arguments(ARG "" "NAME;EXPORT_NAME" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${ARG_NAME} ${ARG_SOURCES} ${ARG_HEADERS})
  if(ARG_EXPORT_NAME)
    set_target_properties(${ARG_NAME} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
    add_library(k27::${ARG_EXPORT_NAME} ALIAS ${ARG_NAME})
  endif()
  target_include_directories(${ARG_NAME} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_features(${ARG_NAME} PUBLIC cxx_std_20)
  install(TARGETS ${ARG_NAME} EXPORT k27Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(header ${ARG_HEADERS})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    get_filename_component(dir ${rel} DIRECTORY)
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
  endforeach()
endfunction()

# k27_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...])
#
# A GoogleTest binary registered with CTest as one test (death tests and per-process pools need whole
# processes, so tests are not split per case).
function(k27_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# k27_add_child_folders()
#
# Adds every folder directly below the current one that holds a CMakeLists.txt, in name order:
# each is one self-contained piece (a test suite, a benchmark, an example, a fuzz target), so a new
# one needs no line here.
function(k27_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# k27_requires_headless_display(<test>)
#
# The test needs the run's shared headless display (tests/support): the fixture that starts it,
# and K27_TEST_DISPLAY_FILE naming the file that holds its DISPLAY value. It sets the test's
# ENVIRONMENT: append more variables with set_property(TEST … APPEND PROPERTY ENVIRONMENT …).
function(k27_requires_headless_display test)
  set_tests_properties(${test} PROPERTIES
    FIXTURES_REQUIRED k27_headless_display
    ENVIRONMENT "K27_TEST_DISPLAY_FILE=${PROJECT_BINARY_DIR}/tests/headless-display/display")
endfunction()

# k27_without_sanitizers(<target>)
#
# Builds <target> without the sanitizers of a sanitizer build: a web process extension is loaded
# into Debian's web process, which is not instrumented, and an instrumented module cannot be loaded
# there (the sanitizer runtime must come first in the process).
function(k27_without_sanitizers target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()
