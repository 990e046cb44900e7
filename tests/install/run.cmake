# cmake -P script: install, then configure, build and run the consumer and its test of the installed
# mocks against the installed tree.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGV}\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
run(${WORK_DIR}/build/consumer_mocks)

# The pkg-config file names the same libraries.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --libs --cflags aai RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "-laai")
    message(FATAL_ERROR "pkg-config aai: ${out}")
  endif()
  # Its include directory holds the test doubles too, not only what the consumer above included.
  # The file names the configured prefix, not the scratch one installed to.
  execute_process(COMMAND ${PKG_CONFIG} --define-variable=prefix=${prefix} --variable=includedir aai
                  OUTPUT_VARIABLE includedir OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(header aai/doubles.h aai/testing/mocks.h)
    if(NOT EXISTS ${includedir}/${header})
      message(FATAL_ERROR "pkg-config aai: no ${header} in ${includedir}")
    endif()
  endforeach()
endif()
