# Pairing, certificate renewal and wake-on-LAN.
include_guard(GLOBAL)

add_library(kiv_hub_pairing
  ${CMAKE_CURRENT_LIST_DIR}/src/wake.cpp)
target_include_directories(kiv_hub_pairing PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_pairing PUBLIC kiv_hub kiv_asio)
set(kiv_hub_pairing_test_sources ${CMAKE_CURRENT_LIST_DIR}/tests/wake_test.cpp)

# The pairing window and requests build on the console serving (the pairing
# view) and on admitting PCs.
if(TARGET kiv_hub_serving AND TARGET kiv_hub_agents)
  target_sources(kiv_hub_pairing PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/pairing_console.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pairing_requests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pairing_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pairing_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/renewal.cpp)
  target_link_libraries(kiv_hub_pairing PUBLIC kiv_hub_serving kiv_hub_agents)
  # The dispatcher and the PC router call in here, and the agent session
  # renews certificates.
  target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_pairing)
  target_link_libraries(kiv_hub_agents PUBLIC kiv_hub_pairing)
  list(APPEND kiv_hub_pairing_test_sources
    ${CMAKE_CURRENT_LIST_DIR}/tests/pairing_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pairing_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/renewal_test.cpp)
endif()

kiv_add_tests(NAME kiv_hub_pairing_tests
  SOURCES ${kiv_hub_pairing_test_sources}
  LIBS kiv_hub_pairing kiv_hub)

# The kiv-hub program with an independent agent and console, and kiv-sim-agent.
if(TARGET kiv-hub AND TARGET kiv-sim-agent AND TARGET kiv_hub_agents)
  kiv_add_tests(NAME kiv_hub_pairing_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pairing_program_test.cpp
    LIBS kiv_hub)
  add_dependencies(kiv_hub_pairing_program_tests kiv-hub kiv-sim-agent)
  target_compile_definitions(kiv_hub_pairing_program_tests PRIVATE
    KIV_HUB_BINARY="$<TARGET_FILE:kiv-hub>"
    KIV_SIM_AGENT_BINARY="$<TARGET_FILE:kiv-sim-agent>"
    KIV_PAIRING_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/tests/pairing_scenarios.py")
endif()
