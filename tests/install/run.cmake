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

# The packet analyser's dissector of the interface, generated with the binding.
if(NOT EXISTS ${prefix}/share/aai/aai.lua)
  message(FATAL_ERROR "no share/aai/aai.lua in ${prefix}")
endif()

# The command runs from bin/ against the libraries installed beside it, not those of the build tree.
if(WITH_CLI)
  if(NOT EXISTS ${prefix}/bin/aai)
    message(FATAL_ERROR "no bin/aai in ${prefix}")
  endif()
  execute_process(COMMAND ${prefix}/bin/aai list RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "IAAService")
    message(FATAL_ERROR "bin/aai list: ${rc}\n${out}")
  endif()
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${prefix}/bin/aai
    RESOLVED_DEPENDENCIES_VAR found UNRESOLVED_DEPENDENCIES_VAR missing)
  list(FILTER found INCLUDE REGEX "libaai\\.so")
  if(NOT found MATCHES "^${prefix}/")
    message(FATAL_ERROR "bin/aai finds its library outside ${prefix}: ${found}")
  endif()
endif()

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
run(${WORK_DIR}/build/consumer_mocks)

# The pkg-config file finds the prefix installed to (not the one configured): the consumer builds
# with nothing but its flags and runs against the installed libraries.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --libs --cflags aai RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "-laai")
    message(FATAL_ERROR "pkg-config aai: ${out}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${out}")
  run(${CXX} -std=c++17 ${flags} ${CONSUMER_DIR}/main.cpp ${pc_flags} -pthread -o ${WORK_DIR}/consumer_pc)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib:${prefix}/lib64 ${WORK_DIR}/consumer_pc)
  # Its include directory holds the test doubles too, not only what the consumer above included.
  execute_process(COMMAND ${PKG_CONFIG} --variable=includedir aai
                  OUTPUT_VARIABLE includedir OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(header aai/doubles.h aai/testing/mocks.h)
    if(NOT EXISTS ${includedir}/${header})
      message(FATAL_ERROR "pkg-config aai: no ${header} in ${includedir}")
    endif()
  endforeach()
endif()
