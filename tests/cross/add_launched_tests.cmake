# Read by ctest: adds a test for each test of the host binaries named in
# `binaries`, run with `environment`, which names the program to run and
# its launcher.
foreach(binary IN LISTS binaries)
  if(NOT EXISTS "${binary}")
    add_test(host_tests_not_built "${binary}")
    continue()
  endif()
  execute_process(COMMAND "${binary}" --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${binary} --gtest_list_tests failed: ${status}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^([^ ].*\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  (.+)$")
      set(name "${suite}${CMAKE_MATCH_1}")
      add_test("${name}" "${binary}" "--gtest_filter=${name}")
      set_tests_properties("${name}" PROPERTIES
        ENVIRONMENT "${environment}"
        FIXTURES_REQUIRED launcher
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
  endforeach()
endforeach()
