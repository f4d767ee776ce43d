# cmake -P script: install the build tree into a scratch prefix, then configure and build this
# example against it alone.
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
endfunction()
file(REMOVE_RECURSE ${PREFIX} ${BINARY_DIR})
step("install" ${CMAKE_COMMAND} --install ${K27_BUILD_DIR} --prefix ${PREFIX})
step("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -DCMAKE_PREFIX_PATH=${PREFIX}
  -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}")
step("build" ${CMAKE_COMMAND} --build ${BINARY_DIR} -j2)
if(NOT EXISTS ${BINARY_DIR}/render_client)
  message(FATAL_ERROR "the example was not built")
endif()
