# Applied per target so that third-party headers keep their own flags.
function(trevanik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()
