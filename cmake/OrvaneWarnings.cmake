# Warning and sanitizer flags applied to every Orvane target through orvane_target_defaults().
add_library(orvane_build_flags INTERFACE)
target_compile_options(orvane_build_flags INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  # Designated initializers leave defaulted members out on purpose.
  -Wno-missing-field-initializers
  # Our own code keeps its frame pointers, leaf functions included: the crash kit's unwinder walks
  # them at crash time, when no unwind tables can be parsed.
  -fno-omit-frame-pointer
  $<$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},x86_64>:-mno-omit-leaf-frame-pointer>
  $<$<BOOL:${ORVANE_WERROR}>:-Werror>)
if(ORVANE_SANITIZE)
  target_compile_options(orvane_build_flags INTERFACE -fsanitize=address,undefined
    # Crash-time code (libraries marked ORVANE_CRASH_TIME) goes without the dynamic-type check:
    # the check looks an object's type up through the C++ runtime's type information, which ties
    # the library to libstdc++'s RTTI (its symbol check rightly fails on that), and at crash time
    # it would walk objects the crash may have broken. It comes after -fsanitize, which it amends.
    $<$<BOOL:$<TARGET_PROPERTY:ORVANE_CRASH_TIME>>:-fno-sanitize=vptr>
    # GCC's flow analysis reports false "maybe uninitialized" values inside the standard library
    # (std::regex, std::function) once the sanitizers instrument it.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(orvane_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(ORVANE_TSAN)
  if(ORVANE_SANITIZE)
    message(FATAL_ERROR "ORVANE_TSAN and ORVANE_SANITIZE cannot share a tree: "
                        "the thread and address sanitizers each own the whole address space")
  endif()
  target_compile_options(orvane_build_flags INTERFACE -fsanitize=thread
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(orvane_build_flags INTERFACE -fsanitize=thread)
endif()

function(orvane_target_defaults target)
  target_link_libraries(${target} PRIVATE orvane_build_flags)
endfunction()
