# Classes and presenting.
include_guard(GLOBAL)

add_library(kiv_hub_presenting
  ${CMAKE_CURRENT_LIST_DIR}/src/classes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/presenting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/presenting_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/slides.cpp)
target_include_directories(kiv_hub_presenting PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_presenting PUBLIC kiv_hub kiv_hub_serving kiv_hub_agents kiv_hub_watching kiv_asio)
# The dispatcher and forget_console call in here.
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_presenting)

kiv_add_tests(NAME kiv_hub_presenting_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/classes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/presenting_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/slides_test.cpp
  LIBS kiv_hub_presenting kiv_hub_serving kiv_hub)

# The slide checker takes raw bytes from consoles. With KIV_FUZZ (clang) it
# is a libFuzzer program; in an ordinary build its corpus replays as a test.
# Built from its own source over kiv_hub, so a fuzz build compiles no more.
if(KIV_FUZZ)
  add_executable(kiv_hub_fuzz_slide ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_slide.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/slides.cpp)
  target_link_libraries(kiv_hub_fuzz_slide PRIVATE kiv_hub)
  target_link_options(kiv_hub_fuzz_slide PRIVATE -fsanitize=fuzzer)
else()
  add_executable(kiv_hub_fuzz_replay_slide ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_slide.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/slides.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(kiv_hub_fuzz_replay_slide PRIVATE kiv_hub)
  add_test(NAME hub_fuzz_replay_slide
    COMMAND kiv_hub_fuzz_replay_slide ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/slide)
  set_tests_properties(hub_fuzz_replay_slide PROPERTIES ENVIRONMENT "KIV_REPORT_URL=off")
endif()

# Classes and presenting from independent consoles against the kiv-hub program.
if(TARGET kiv-hub)
  kiv_add_tests(NAME kiv_hub_presenting_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/presenting_program_test.cpp
    LIBS kiv_asio)
  add_dependencies(kiv_hub_presenting_program_tests kiv-hub)
  target_compile_definitions(kiv_hub_presenting_program_tests PRIVATE
    KIV_HUB_BINARY="$<TARGET_FILE:kiv-hub>"
    KIV_PRESENTING_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/tests/presenting_scenarios.py")
endif()
