# Run by CTest's fuzz_build fixture (cmake -P): configures the clang tree of the libFuzzer
# targets and builds them and nothing else (no tests, header checks, resources or tools).
#   SOURCE, TREE, CC, CXX, GENERATOR, JOBS
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE TREE CC CXX GENERATOR JOBS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildFuzzers.cmake: ${var} is not set")
  endif()
endforeach()

# No build type: the fuzz flags (cmake/OrvaneFuzzing.cmake) choose the optimisation level.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE} -G ${GENERATOR}
          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=
          -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz tree ${TREE} failed (exit ${configured})")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${TREE} --target orvane_fuzzers --parallel ${JOBS}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz targets in ${TREE} failed (exit ${built})")
endif()
