# TREVANIK_WARNINGS_AS_ERRORS: a warning in our own code fails the build. The test script (CI)
# turns it on; a plain build leaves it off, so that a newer compiler's new warnings never keep an
# operator from building.
option(TREVANIK_WARNINGS_AS_ERRORS "Fail the build on a warning in the project's own code" OFF)

# Applied per target so that third-party headers keep their own flags.
function(trevanik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(TREVANIK_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
