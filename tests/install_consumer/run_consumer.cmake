# cmake -P script behind the install_consumer test: install, configure, build, run; any failing step
# fails the test with its output.

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${K27_PREFIX} ${CONSUMER_BINARY_DIR})

run_step("install" ${CMAKE_COMMAND} --install ${K27_BUILD_DIR} --prefix ${K27_PREFIX})
run_step("configure the consumer"
  ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${CONSUMER_BINARY_DIR}
  -DCMAKE_PREFIX_PATH=${K27_PREFIX}
  -DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}
  -DCMAKE_C_COMPILER=${CONSUMER_C_COMPILER}
  -DCMAKE_BUILD_TYPE=${CONSUMER_BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run_step("build the consumer" ${CMAKE_COMMAND} --build ${CONSUMER_BINARY_DIR} -j2)
run_step("run the consumer" ${CONSUMER_BINARY_DIR}/k27_consumer)
message(STATUS "${step_output}")
