# kiv_add_tests(NAME name SOURCES a.cpp b.cpp LIBS kiv_protocol ... [ENV VAR=value] [PREFIX text]
#               [LABELS label...])
# LABELS go on every test of the program: `concurrency` marks the programs
# that build-tsan/ runs (ctest -L concurrency).
# One test program per module; every GoogleTest case becomes its own ctest
# test, so `ctest -j` spreads them over the cores.
# Every test program reuses one precompiled header: one copy per program cost
# well over a gigabyte of build folder.
function(kiv_test_pch_target out)
  if(NOT TARGET kiv_test_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/kiv_test_pch.cpp "// holds the test programs' precompiled header\n")
    add_library(kiv_test_pch OBJECT ${CMAKE_BINARY_DIR}/kiv_test_pch.cpp)
    # -pthread defines _REENTRANT, which must match in every user of the header.
    find_package(Threads REQUIRED)
    target_link_libraries(kiv_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json Threads::Threads)
    target_precompile_headers(kiv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  endif()
  set(${out} kiv_test_pch PARENT_SCOPE)
endfunction()

function(kiv_add_tests)
  cmake_parse_arguments(ARG "" "NAME;PREFIX;ENV" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KIV_FUZZ)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kiv_test_pch_target(pch)
  target_precompile_headers(${ARG_NAME} REUSE_FROM ${pch})
  # One more variable goes first, as a property of its own: the discovered
  # tests' properties arrive as one flat list.
  set(properties "")
  if(ARG_ENV)
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\1=set:\\2" modification "${ARG_ENV}")
    list(APPEND properties ENVIRONMENT_MODIFICATION "${modification}")
  endif()
  if(ARG_LABELS)
    # A list value would be split among the flat property list.
    string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
    list(APPEND properties LABELS "${labels}")
    foreach(label IN LISTS ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY KIV_LABELLED_${label} ${ARG_NAME})
    endforeach()
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES ${properties} ENVIRONMENT "KIV_REPORT_URL=off;KIV_PYTHON3=${KIV_PYTHON3}")
endfunction()
