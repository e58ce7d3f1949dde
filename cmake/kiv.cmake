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

# kiv_add_fuzz_target(NAME name SOURCES a.cpp ... LIBS lib ... [INCLUDES dir ...]
#                     [PREFIX p] [PROGRAM program] [REPLAY replay_program] [TEST test] [REPEAT n])
# One fuzz target of the module whose folder calls it. Its inputs live in
# fuzz/corpus/<name>/ (the committed seed corpus) and fuzz/regression/<name>/
# (minimised inputs of findings); fuzz/<name>.options holds its libFuzzer
# options and fuzz/<name>.dict its dictionary, if it has one.
# With KIV_FUZZ the libFuzzer program (default kiv_<p>_fuzz_<name>) is made
# and listed in fuzz-targets.txt of the build folder, which scripts/fuzz
# reads; otherwise a replay program (default kiv_<p>_fuzz_replay_<name>) runs
# both folders as the ctest <p>_fuzz_replay_<name>. REPEAT replays every input
# that many times, for targets whose library draws its own random bytes.
set(KIV_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../hub/testing/replay_main.cpp)
set(KIV_FUZZ_TARGETS_FILE ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
if(KIV_FUZZ)
  # Made again on every configure: only the targets added this time are listed.
  file(WRITE ${KIV_FUZZ_TARGETS_FILE} "# name\tbinary\tcorpus\toptions\n")
endif()

function(kiv_add_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;PREFIX;PROGRAM;REPLAY;TEST;REPEAT" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "kiv_add_fuzz_target needs NAME and SOURCES")
  endif()
  if(NOT ARG_PREFIX)
    # The module's name: protocol, security, hub for every area of the hub,
    # console for apps/console.
    file(RELATIVE_PATH module ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" ";" parts "${module}")
    list(GET parts 0 ARG_PREFIX)
    if(ARG_PREFIX STREQUAL "apps")
      list(GET parts 1 ARG_PREFIX)
    endif()
  endif()
  if(NOT ARG_PROGRAM)
    set(ARG_PROGRAM kiv_${ARG_PREFIX}_fuzz_${ARG_NAME})
  endif()
  if(NOT ARG_REPLAY)
    set(ARG_REPLAY kiv_${ARG_PREFIX}_fuzz_replay_${ARG_NAME})
  endif()
  if(NOT ARG_TEST)
    set(ARG_TEST ${ARG_PREFIX}_fuzz_replay_${ARG_NAME})
  endif()
  set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(corpus ${fuzz_dir}/corpus/${ARG_NAME})
  set(regression ${fuzz_dir}/regression/${ARG_NAME})
  set(options ${fuzz_dir}/${ARG_NAME}.options)

  if(KIV_FUZZ)
    add_executable(${ARG_PROGRAM} ${ARG_SOURCES})
    target_link_libraries(${ARG_PROGRAM} PRIVATE ${ARG_LIBS})
    if(ARG_INCLUDES)
      target_include_directories(${ARG_PROGRAM} PRIVATE ${ARG_INCLUDES})
    endif()
    # libFuzzer's main goes into the target alone; libraries carry fuzzer-no-link.
    target_link_options(${ARG_PROGRAM} PRIVATE -fsanitize=fuzzer)
    if(NOT EXISTS ${options})
      message(WARNING "fuzz target ${ARG_NAME}: no options file ${options}")
    endif()
    # The list's name is unique across modules (protocol and hub both read agent messages).
    file(APPEND ${KIV_FUZZ_TARGETS_FILE}
      "${ARG_PREFIX}_${ARG_NAME}\t${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${ARG_PROGRAM}\t${corpus}\t${options}\n")
  else()
    add_executable(${ARG_REPLAY} ${ARG_SOURCES} ${KIV_FUZZ_REPLAY_MAIN})
    target_link_libraries(${ARG_REPLAY} PRIVATE ${ARG_LIBS})
    if(ARG_INCLUDES)
      target_include_directories(${ARG_REPLAY} PRIVATE ${ARG_INCLUDES})
    endif()
    set(repeat "")
    if(ARG_REPEAT)
      set(repeat --repeat ${ARG_REPEAT})
    endif()
    add_test(NAME ${ARG_TEST} COMMAND ${ARG_REPLAY} ${repeat} ${corpus} ${regression})
    set_tests_properties(${ARG_TEST} PROPERTIES ENVIRONMENT "KIV_REPORT_URL=off")
  endif()
endfunction()
