# kiv_add_tests(NAME name SOURCES a.cpp b.cpp LIBS kiv_protocol ...)
# One test program per module; every GoogleTest case becomes its own ctest
# test, so `ctest -j` spreads them over the cores.
function(kiv_add_tests)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(KIV_FUZZ)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${ARG_NAME} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KIV_REPORT_URL=off;KIV_PYTHON3=${KIV_PYTHON3}")
endfunction()
