# Watching, the full-size view, Take Control and remote input.
include_guard(GLOBAL)

# The input-batch checks stand alone so that the fuzz build needs no more.
add_library(kiv_hub_input_check
  ${CMAKE_CURRENT_LIST_DIR}/src/input_batch.cpp)
target_include_directories(kiv_hub_input_check PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_input_check PUBLIC kiv_protocol)

add_library(kiv_hub_watching
  ${CMAKE_CURRENT_LIST_DIR}/src/live_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pc_pictures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/remote_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/take_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/watch_thumbnails.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/watching_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/watching_state.cpp)
target_include_directories(kiv_hub_watching PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_watching PUBLIC kiv_hub kiv_hub_serving kiv_hub_agents kiv_hub_input_check kiv_asio)
# The dispatcher and forget_console call in here.
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_watching)

kiv_add_tests(NAME kiv_hub_watching_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/watching_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/watching_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/take_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/remote_input_test.cpp
  LIBS kiv_hub_watching kiv_hub_serving kiv_hub)

# The input-batch checks under libFuzzer (KIV_FUZZ, clang); in an ordinary
# build the saved corpus replays as a test.
if(KIV_FUZZ)
  add_executable(kiv_hub_fuzz_input_batch ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_input_batch.cpp)
  target_link_libraries(kiv_hub_fuzz_input_batch PRIVATE kiv_hub_input_check)
  target_link_options(kiv_hub_fuzz_input_batch PRIVATE -fsanitize=fuzzer)
else()
  add_executable(kiv_hub_fuzz_replay_input_batch
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_input_batch.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(kiv_hub_fuzz_replay_input_batch PRIVATE kiv_hub_input_check)
  add_test(NAME hub_fuzz_replay_input_batch
    COMMAND kiv_hub_fuzz_replay_input_batch ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/input_batch)
  set_tests_properties(hub_fuzz_replay_input_batch PROPERTIES ENVIRONMENT "KIV_REPORT_URL=off")
endif()

# The same requests from independent consoles against the kiv-hub program.
if(TARGET kiv-hub)
  kiv_add_tests(NAME kiv_hub_watching_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/watching_program_test.cpp
    LIBS kiv_asio)
  add_dependencies(kiv_hub_watching_program_tests kiv-hub)
  target_compile_definitions(kiv_hub_watching_program_tests PRIVATE
    KIV_HUB_BINARY="$<TARGET_FILE:kiv-hub>"
    KIV_WATCHING_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/tests/watching_scenarios.py")
endif()
