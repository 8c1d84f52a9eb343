find_package(GTest REQUIRED)
include(GoogleTest)

# What a sanitizer build's tests (and the children they start, which inherit it) run with. The
# crash kit installs its own handlers for the fault signals and tests check how a crashing child
# died, so the sanitizers leave those signals alone (a wild access then ends in the kit's report
# instead of the sanitizer's). The undefined-behaviour sanitizer reports and goes on: the crash
# drivers fault on purpose through null pointers, which it would otherwise end before the fault.
# The thread sanitizer lets a child forked from a process with threads (the crash kit's exception
# server) start threads of its own, as the crash tests' children do; it would end them otherwise.
set(ORVANE_SANITIZER_SIGNAL_OPTIONS
  "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1")
# A test that preloads a library of its own (the slow disk's fsync) puts it before the address
# sanitizer's runtime, which then refuses to start unless told that the order is meant.
set(ORVANE_ASAN_OPTIONS "${ORVANE_SANITIZER_SIGNAL_OPTIONS}:verify_asan_link_order=0")
set(ORVANE_SANITIZER_TEST_ENVIRONMENT
  "ASAN_OPTIONS=${ORVANE_ASAN_OPTIONS}"
  "UBSAN_OPTIONS=${ORVANE_SANITIZER_SIGNAL_OPTIONS}:print_stacktrace=1"
  "TSAN_OPTIONS=${ORVANE_SANITIZER_SIGNAL_OPTIONS}:die_after_fork=0:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")

# The exit status of a test executable whose cases passed or were skipped, at least one skipped
# (tests/support/SkipPolicy.h): CTest then shows the executable as skipped instead of passed. A
# failing case still fails it. (A SKIP_REGULAR_EXPRESSION on GoogleTest's "[  SKIPPED ]" would
# not do: CTest lets it win over a non-zero exit, so a skip would hide a failure beside it.)
set(ORVANE_TEST_SKIP_RETURN_CODE 77)

# No session but a test's own. Every test that runs a program of ours runs inside the test
# command's canary (tests/support/CallersSessionCanary.cpp), a stand-in of the caller's session:
# a home that must stay empty, and a runtime folder whose session bus, keyring, sound server and
# Wayland sockets record every connection (no X display). It fails the test when anything of the
# test reached that session. A test's own session is made by its program
# (tests/support/OwnEnvironment.h) or its wrapper (with-keyring.sh), inside the canary; a test
# that starts no sound server of its own reaches none, in a person's desktop session as in CI. A
# test added with add_test() puts the canary first in its command and depends on the target
# orvane_test_callers_session.
set(ORVANE_TEST_CANARY $<TARGET_FILE:orvane_test_callers_session>)
set(ORVANE_TEST_CANARY_REACHED "callers-session canary: the test reached the caller's session")

# orvane_add_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|e2e
#                 [ENVIRONMENT VAR=value ...] [TIMEOUT seconds] [WRAPPER command ...]
#                 [SHARDS "name|filter" ...])
# One GoogleTest executable registered as one CTest test. SHARDS registers it again as one CTest
# test per named GoogleTest filter (each with the same bound, labels and environment), the first
# test keeping every case no shard names: a long executable then runs side by side, and each part
# stays within its bound on a loaded two-core machine. A WRAPPER runs the binary inside an
# environment the test needs (a private D-Bus session, Xvfb), inside the canary. Its main() is
# tests/support/TestMain.cpp unless a source brings its own (which ends with
# testsupport::runAllTests() too).
function(orvane_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;WRAPPER;SHARDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Instrumented code runs several times slower (the thread sanitizer up to ten times).
  if(ORVANE_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")
  elseif(ORVANE_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  add_dependencies(${T_NAME} orvane_test_callers_session)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock orvane_test_main)
  orvane_unity_build(${T_NAME})
  # Tests see the tests tree (their own rigs and tests/support) and what they link.
  target_include_directories(${T_NAME} PRIVATE ${ORVANE_INCLUDE_ROOT}/orvane_test_support)
  orvane_target_defaults(${T_NAME})
  set(tests ${T_NAME})
  set(rest "")
  foreach(shard IN LISTS T_SHARDS)
    string(REPLACE "|" ";" parts "${shard}")
    list(GET parts 0 shard_name)
    list(GET parts 1 shard_filter)
    list(APPEND tests ${shard_name})
    add_test(NAME ${shard_name} COMMAND ${ORVANE_TEST_CANARY} ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>
             --gtest_filter=${shard_filter})
    string(APPEND rest ":${shard_filter}")
  endforeach()
  if(rest)
    string(SUBSTRING "${rest}" 1 -1 rest)
    add_test(NAME ${T_NAME} COMMAND ${ORVANE_TEST_CANARY} ${T_WRAPPER} $<TARGET_FILE:${T_NAME}> --gtest_filter=-${rest})
  else()
    add_test(NAME ${T_NAME} COMMAND ${ORVANE_TEST_CANARY} ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
  endif()
  foreach(test IN LISTS tests)
    set_tests_properties(${test} PROPERTIES
      LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      SKIP_RETURN_CODE ${ORVANE_TEST_SKIP_RETURN_CODE}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENVIRONMENT}")
    if(ORVANE_SANITIZE)
      # Leaks of system libraries that we cannot mend (fontconfig's caches in widget tests).
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-suppressions.txt")
    endif()
    if(ORVANE_SANITIZE OR ORVANE_TSAN)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${ORVANE_SANITIZER_TEST_ENVIRONMENT})
    endif()
  endforeach()
endfunction()
