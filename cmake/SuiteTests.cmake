# One CTest entry per GoogleTest suite of a test executable: the suite's tests run in one process,
# one after another (gtest_filter=Suite.*). A test process starts by loading the sanitized library,
# which costs a few tenths of a second; one process per test paid that some 1,700 times a run.
#   talvora_add_suite_tests(test_editing TIMEOUT 1500 ENVIRONMENT "OMP_WAIT_POLICY=passive")
# The suites are listed after each build of the executable (by its --gtest_list_tests); until then
# the executable has one entry, <target>_NOT_BUILT, which fails.
function(talvora_add_suite_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT;DISCOVERY_TIMEOUT" "ENVIRONMENT" ${ARGN})
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "TEST_TARGET=${target}"
            -D "CTEST_FILE=${listed}" -D "TEST_TIMEOUT=${ARG_TIMEOUT}" -D "DISCOVERY_TIMEOUT=${ARG_DISCOVERY_TIMEOUT}"
            -D "TEST_ENVIRONMENT=${ARG_ENVIRONMENT}" -P "${PROJECT_SOURCE_DIR}/cmake/list_suites.cmake"
    BYPRODUCTS "${listed}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${listed}\")\n"
    "  include(\"${listed}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
