# The set-up scripts' tests: the real scripts/setup, run and test in a scratch
# repository with stand-in tools, so they never touch build/ or install anything.
if(NOT KIV_FUZZ)
  foreach(pair "setup_decision SetupDecisionTest" "setup_flow SetupFlowTest"
               "test_script TestScriptTest" "run_script RunScriptTest")
    separate_arguments(pair)
    list(GET pair 0 name)
    list(GET pair 1 group)
    add_test(NAME scripts_${name}
      COMMAND ${KIV_PYTHON3} -m unittest -v test_scripts.${group}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(scripts_${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "KIV_REPORT_URL=off;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
  # scripts/fuzz with a stand-in cmake and stand-in libFuzzer targets.
  add_test(NAME scripts_fuzz_script
    COMMAND ${KIV_PYTHON3} -m unittest -v fuzz_script_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(scripts_fuzz_script PROPERTIES TIMEOUT 300
    ENVIRONMENT "KIV_REPORT_URL=off;PYTHONDONTWRITEBYTECODE=1")
endif()
