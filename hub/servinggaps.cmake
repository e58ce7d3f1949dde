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
      ${CMAKE_CURRENT_LIST_DIR}/tests/accept_errors_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/embedded_hub_test.cpp
    LIBS kiv_hub_serving)

  # Its forget_console takes the place of the library's.
  kiv_add_tests(NAME kiv_hub_resign_in_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/console_resign_in_test.cpp
    LIBS kiv_hub_serving)
endif()
