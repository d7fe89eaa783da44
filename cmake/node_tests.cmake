# trevanik_add_node_test(<name> SCRIPT <file.mjs> [BROWSER [LIGHT]] [NETNS] [LABELS ...]
#                        [TIMEOUT <s>] [ENVIRONMENT VAR=value ...])
# Registers a test run by Node's own test runner (node --test). The test sees TREVANIK_BINARY and
# FAKE_OBS_SERVER (the programs' paths, when those targets exist) and TREVANIK_TEST_OUTPUT (a
# folder of its own for screenshots and other files left for people). BROWSER marks a playwright
# test: it is labelled "browser" and skipped, with the reason, when Chromium is missing; it counts
# for two processors (Chromium and trevanik painting and encoding), unless LIGHT says that its
# pages mostly wait (a status light, a form, a calendar), so it may share the machine. NETNS
# runs it inside a private network namespace (tests/support/netns/run.sh), as WebRTC peers need;
# it is skipped, with the reason, where no namespace can be made.
find_program(NODE_EXECUTABLE node)

function(trevanik_add_node_test name)
  cmake_parse_arguments(T "BROWSER;LIGHT;NETNS" "SCRIPT;TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT NODE_EXECUTABLE)
    message(WARNING "node not found: ${name} is not registered")
    return()
  endif()
  set(runner ${PROJECT_SOURCE_DIR}/tests/browser/lib/run-node-test.mjs)
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT})
  set(labels node ${T_LABELS})
  set(command ${NODE_EXECUTABLE} ${runner})
  if(T_NETNS)
    list(PREPEND command ${PROJECT_SOURCE_DIR}/tests/support/netns/run.sh)
  endif()
  if(T_BROWSER)
    list(APPEND command --browser)
    list(APPEND labels browser)
  endif()
  list(APPEND command ${script})
  set(env "TREVANIK_TEST_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/output/${name}" ${T_ENVIRONMENT})
  if(TARGET trevanik)
    list(APPEND env "TREVANIK_BINARY=$<TARGET_FILE:trevanik>")
  endif()
  # tests/support comes after most test folders, so the fake is named without asking whether it
  # exists yet; it is built whenever tests are.
  list(APPEND env "FAKE_OBS_SERVER=$<TARGET_FILE:fake_obs_server>")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77 ENVIRONMENT "${env}")
  if(T_BROWSER AND NOT T_LIGHT)
    # Chromium and trevanik together keep about two cores busy.
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
endfunction()
