# TREVANIK_DEBUG_INFO: "lines" (default) keeps only line tables (-g1): backtraces, sanitizer reports
# and profilers still name files and lines, and the heavy template code compiles a third faster.
# "full" keeps everything a debugger shows (-g).
set(TREVANIK_DEBUG_INFO "lines" CACHE STRING "Debug information: lines or full")
if(TREVANIK_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config}
             "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
elseif(NOT TREVANIK_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "TREVANIK_DEBUG_INFO must be lines or full")
endif()
