# More tests of the hub's serving: the push task's lag recovery, back-pressure
# of the reply queue, accept errors, the embedded hub in a child process,
# re-sign-in (in a program with its own forget_console), kiv-hub's mDNS
# withdrawal, and the console-frame fuzz target.
include_guard(GLOBAL)

if(TARGET kiv_hub_serving)
  kiv_add_tests(NAME kiv_hub_serving_edge_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/push_lag_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/console_back_pressure_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/push_wake_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/accept_errors_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/embedded_hub_test.cpp
    LIBS kiv_hub_serving)

  # Its forget_console takes the place of the library's.
  kiv_add_tests(NAME kiv_hub_resign_in_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/console_resign_in_test.cpp
    LIBS kiv_hub_serving)
endif()

# Console frames into one in-process session. With KIV_FUZZ (clang) a
# libFuzzer program; clang 14 cannot compile coroutines under UBSan, so the
# serving code it links keeps ASan only. In an ordinary build its corpus
# replays as a test.
if(TARGET kiv_hub_serving)
  if(KIV_FUZZ)
    add_executable(kiv_hub_fuzz_console_frames ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_console_frames.cpp)
    target_link_libraries(kiv_hub_fuzz_console_frames PRIVATE kiv_hub_serving)
    foreach(part IN ITEMS kiv_hub_fuzz_console_frames kiv_hub kiv_hub_serving kiv_hub_background kiv_hub_agents
                          kiv_hub_pairing kiv_hub_classroom kiv_hub_watching kiv_hub_presenting kiv_hub_shares)
      if(TARGET ${part})
        target_compile_options(${part} PRIVATE -fno-sanitize=undefined)
      endif()
    endforeach()
    target_link_options(kiv_hub_fuzz_console_frames PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(kiv_hub_fuzz_replay_console_frames
      ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_console_frames.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(kiv_hub_fuzz_replay_console_frames PRIVATE kiv_hub_serving)
    add_test(NAME hub_fuzz_replay_console_frames
      COMMAND kiv_hub_fuzz_replay_console_frames ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/console_frames)
    set_tests_properties(hub_fuzz_replay_console_frames PROPERTIES ENVIRONMENT "KIV_REPORT_URL=off")
  endif()
endif()

# kiv-hub's announcement against a real avahi-daemon, withdrawn on SIGTERM.
if(TARGET kiv-hub)
  kiv_add_tests(NAME kiv_hub_app_mdns_tests
    SOURCES ${CMAKE_SOURCE_DIR}/apps/hub/tests/kiv_hub_mdns_test.cpp
    LIBS kiv_common)
  if(TARGET kiv_hub_app_mdns_tests)
    add_dependencies(kiv_hub_app_mdns_tests kiv-hub)
    target_include_directories(kiv_hub_app_mdns_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
    target_compile_definitions(kiv_hub_app_mdns_tests PRIVATE
      KIV_HUB_BINARY="$<TARGET_FILE:kiv-hub>"
      KIV_MDNS_SERVICES_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/start_mdns_services.sh")
  endif()
endif()
