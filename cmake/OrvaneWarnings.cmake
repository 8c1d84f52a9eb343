# Warning and sanitizer flags applied to every Orvane target through orvane_target_defaults().
add_library(orvane_build_flags INTERFACE)
target_compile_options(orvane_build_flags INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  # Designated initializers leave defaulted members out on purpose.
  -Wno-missing-field-initializers
  $<$<BOOL:${ORVANE_WERROR}>:-Werror>)
if(ORVANE_SANITIZE)
  target_compile_options(orvane_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(orvane_build_flags INTERFACE -fsanitize=address,undefined)
endif()

function(orvane_target_defaults target)
  target_link_libraries(${target} PRIVATE orvane_build_flags)
endfunction()
