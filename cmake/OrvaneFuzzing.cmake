# libFuzzer targets, in one place.
#
# A tree configured with -DORVANE_FUZZ=ON (clang only) instruments everything it compiles for
# coverage and for address and undefined-behaviour faults, through orvane_build_flags, so that
# libFuzzer sees the edges inside the libraries and not only in the fuzzers' entry files. The
# fuzz executables alone link libFuzzer's driver.
#
# A test tree (ORVANE_BUILD_TESTS, any compiler) runs the fuzzers for a bounded time under CTest:
# the fixture test "fuzz_build" configures and builds a second, clang tree under
# <build>/fuzz holding only the fuzz executables and what they link, and one test a fuzzer
# runs it on a fresh copy of its seed corpus.

set(ORVANE_FUZZ_SECONDS 20 CACHE STRING "How long CTest runs each libFuzzer target")
set(ORVANE_FUZZ_BUILD_JOBS 0 CACHE STRING
    "Parallel jobs of CTest's clang fuzz build (0: one a processor)")
set(ORVANE_FUZZ_TREE ${PROJECT_BINARY_DIR}/fuzz)

if(ORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR
      "ORVANE_FUZZ=ON needs clang (libFuzzer ships with it), but the compilers are "
      "${CMAKE_C_COMPILER_ID} and ${CMAKE_CXX_COMPILER_ID}. Configure a fresh build "
      "directory with CC=clang CXX=clang++ (or -DCMAKE_C_COMPILER=clang "
      "-DCMAKE_CXX_COMPILER=clang++).")
  endif()
  # Every Orvane target (libraries, test support, the fuzzers' own files) reports coverage to
  # libFuzzer and stops at the first fault. -O1 keeps the code close to the source so that the
  # comparisons libFuzzer learns from survive optimisation; -O0 would build the tree only about
  # an eighth faster but run three to eighteen times fewer inputs in CI's bounded runs. Line
  # tables give findings readable stacks at a fraction of the compile time of full debug
  # information.
  target_compile_options(orvane_build_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -gline-tables-only -O1)
  target_link_options(orvane_build_flags INTERFACE -fsanitize=address,undefined)
  add_custom_target(orvane_fuzzers)
endif()

# orvane_add_fuzzer(NAME target SOURCES ... [LIBS ...] SEEDS dir... [MAX_LEN bytes])
# Under ORVANE_FUZZ: the libFuzzer executable, part of the orvane_fuzzers target. In a test
# tree: the CTest test "<target>" that runs it from the fuzz tree for ORVANE_FUZZ_SECONDS on a
# copy of the seed folders (source folders or folders of generated files).
function(orvane_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;MAX_LEN" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT F_SEEDS)
    message(FATAL_ERROR "orvane_add_fuzzer(${F_NAME}): a fuzzer starts from a seed corpus")
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})

  if(ORVANE_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    # The test support's headers (a scratch folder for the targets that read files); its
    # library is not linked.
    target_include_directories(${F_NAME} PRIVATE ${ORVANE_INCLUDE_ROOT}/orvane_test_support)
    orvane_target_defaults(${F_NAME})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(orvane_fuzzers ${F_NAME})
    set(executable $<TARGET_FILE:${F_NAME}>)
  else()
    set(executable ${ORVANE_FUZZ_TREE}/${folder}/${F_NAME})
  endif()

  if(NOT ORVANE_BUILD_TESTS OR (NOT ORVANE_FUZZ AND NOT ORVANE_FUZZ_CLANG))
    return()
  endif()
  string(REPLACE ";" "|" seeds "${F_SEEDS}")
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${executable} -DSEEDS=${seeds}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-run -DSECONDS=${ORVANE_FUZZ_SECONDS}
            -DMAX_LEN=${F_MAX_LEN} -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  # Wall-clock run time plus room for loading the corpus and the final leak check on a loaded
  # machine.
  math(EXPR timeout "${ORVANE_FUZZ_SECONDS} * 3 + 120")
  set_tests_properties(${F_NAME} PROPERTIES LABELS integration TIMEOUT ${timeout})
  if(NOT ORVANE_FUZZ)
    set_tests_properties(${F_NAME} PROPERTIES FIXTURES_REQUIRED orvane_fuzz_tree)
  endif()
endfunction()

# The fixture that builds the fuzz tree; called once by the test tree, after the compilers of
# the fuzz tree are known. Without clang the same test fails and says why: a test run that
# silently left the fuzzers out would pass with no fuzzing at all.
function(orvane_add_fuzz_build_test)
  if(ORVANE_FUZZ OR NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  if(NOT ORVANE_FUZZ_CLANG OR NOT ORVANE_FUZZ_CLANGXX)
    add_test(NAME fuzz_build
      COMMAND sh -c "echo 'clang and clang++ were not found when this tree was configured, so \
the libFuzzer targets cannot be built or run: scripts/install-deps.sh installs them, then \
configure again.' >&2; exit 1")
    set_tests_properties(fuzz_build PROPERTIES LABELS integration)
    return()
  endif()
  set(jobs ${ORVANE_FUZZ_BUILD_JOBS})
  if(jobs LESS_EQUAL 0)
    # The processors this process may run on (nproc honours the affinity mask, as CTest's
    # --parallel "$(nproc)" does), not all the machine has: a CI job pinned to two of eight cores
    # would otherwise run eight compilers on two.
    execute_process(COMMAND nproc OUTPUT_VARIABLE jobs OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE nproc_failed)
    if(nproc_failed OR NOT jobs MATCHES "^[0-9]+$")
      cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
  endif()
  add_test(NAME fuzz_build
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DTREE=${ORVANE_FUZZ_TREE}
            -DCC=${ORVANE_FUZZ_CLANG} -DCXX=${ORVANE_FUZZ_CLANGXX}
            -DGENERATOR=${CMAKE_GENERATOR} -DJOBS=${jobs}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildFuzzers.cmake)
  # Compiling the instrumented libraries is the long part of the fuzz runs; a high cost starts
  # it first in a parallel run. It claims all processors but one: the tests that do not need the
  # fuzz tree run one at a time beside it (most of their time goes to waiting on the children,
  # servers and timers they start), and the fuzzers, which each keep a processor busy, wait for it.
  set(claimed ${jobs})
  if(claimed GREATER 1)
    math(EXPR claimed "${jobs} - 1")
  endif()
  set_tests_properties(fuzz_build PROPERTIES
    LABELS integration TIMEOUT 1800 COST 10000 PROCESSORS ${claimed}
    FIXTURES_SETUP orvane_fuzz_tree)
endfunction()

if(ORVANE_BUILD_TESTS AND NOT ORVANE_FUZZ)
  find_program(ORVANE_FUZZ_CLANG NAMES clang-14 clang)
  find_program(ORVANE_FUZZ_CLANGXX NAMES clang++-14 clang++)
  if(NOT ORVANE_FUZZ_CLANG OR NOT ORVANE_FUZZ_CLANGXX)
    message(WARNING "clang missing: the libFuzzer targets cannot run; the test fuzz_build fails "
                    "until it is installed (scripts/install-deps.sh installs it)")
  endif()
endif()
