# Run by CTest (cmake -P): runs one libFuzzer target for a bounded time on a fresh copy of its
# seed corpus and fails on any finding (crash, sanitizer report, leak, timeout, memory limit),
# naming the file that reproduces it.
#   FUZZER   the fuzz executable
#   SEEDS    seed folders, separated by "|"
#   WORK     a folder of the build tree this run owns (emptied first)
#   SECONDS  how long to fuzz
#   MAX_LEN  the longest input to try
cmake_minimum_required(VERSION 3.25)
foreach(var FUZZER SEEDS WORK SECONDS MAX_LEN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunFuzzer.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS ${FUZZER})
  message(FATAL_ERROR "${FUZZER} is missing; the fuzz_build test builds it")
endif()

# The corpus grows during the run, so it is a copy: the seeds in the source tree stay as
# committed, and each run starts from them alone.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
string(REPLACE "|" ";" seeds "${SEEDS}")
set(index 0)
foreach(dir IN LISTS seeds)
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "seed folder ${dir} is missing")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*)
  if(NOT files)
    message(FATAL_ERROR "seed folder ${dir} is empty")
  endif()
  math(EXPR index "${index} + 1")
  file(COPY ${dir}/ DESTINATION ${WORK}/corpus/seeds-${index})
endforeach()

# A hang is an input that runs for -timeout seconds. Inputs take micro- to milliseconds, even
# with six fuzzers sharing one processor, but libFuzzer measures wall-clock time, and the whole
# suite runs in parallel on machines that other builds share: the limit is CI's whole run of a
# target, which no input of these parsers comes near unless it loops without end or blows up,
# and a hang found in the last second is still reported well within the test's own time limit.
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=20 -rss_limit_mb=2048
          -max_len=${MAX_LEN} -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
          ${WORK}/corpus
  RESULT_VARIABLE ran)

file(GLOB findings ${WORK}/artifacts/*)
list(FILTER findings EXCLUDE REGEX "/slow-unit-[^/]*$")
if(NOT ran EQUAL 0 OR findings)
  if(findings)
    list(JOIN findings "\n  " shown)
    set(shown "; reproduce with ${FUZZER} <file>:\n  ${shown}")
  else()
    set(shown " without leaving an input behind; see its output above")
  endif()
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${ran})${shown}")
endif()
