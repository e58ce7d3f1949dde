# File shares as consoles upload them, and the usage-report requests.
include_guard(GLOBAL)

add_library(kiv_hub_shares
  ${CMAKE_CURRENT_LIST_DIR}/src/share_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/share_uploads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/shares_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/upload_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/upload_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/usage_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/usage_requests.cpp)
target_include_directories(kiv_hub_shares PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_shares PUBLIC kiv_hub kiv_hub_serving kiv_hub_agents kiv_hub_background kiv_asio
  OpenSSL::Crypto)
# The dispatcher and forget_console call in here.
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_shares)

kiv_add_tests(NAME kiv_hub_shares_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/share_uploads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/usage_report_test.cpp
  LIBS kiv_hub_shares)

# The upload-frame checker as a fuzz target: a libFuzzer program with
# KIV_FUZZ (clang), otherwise a test that replays its saved corpus.
if(KIV_FUZZ)
  add_executable(kiv_hub_fuzz_upload_frame ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_upload_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/upload_frame.cpp)
  target_include_directories(kiv_hub_fuzz_upload_frame PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
  target_link_options(kiv_hub_fuzz_upload_frame PRIVATE -fsanitize=fuzzer)
else()
  add_executable(kiv_hub_fuzz_replay_upload_frame ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_upload_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/upload_frame.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
  target_include_directories(kiv_hub_fuzz_replay_upload_frame PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
  add_test(NAME hub_fuzz_replay_upload_frame
    COMMAND kiv_hub_fuzz_replay_upload_frame ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/upload_frame)
  set_tests_properties(hub_fuzz_replay_upload_frame PROPERTIES ENVIRONMENT "KIV_REPORT_URL=off")
endif()

# The same requests from an independent console against the kiv-hub program.
if(TARGET kiv-hub)
  kiv_add_tests(NAME kiv_hub_shares_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/shares_program_test.cpp
    LIBS kiv_asio)
  add_dependencies(kiv_hub_shares_program_tests kiv-hub)
  target_compile_definitions(kiv_hub_shares_program_tests PRIVATE
    KIV_HUB_BINARY="$<TARGET_FILE:kiv-hub>"
    KIV_SHARES_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/tests/shares_scenarios.py")
endif()
