# The agent link: the "/agent" route and session, the outbound task, agent
# messages and thumbnails, commands with acknowledgements, wanted locks and
# internet rules, and admitting a PC.
include_guard(GLOBAL)

add_library(kiv_hub_agents
  ${CMAKE_CURRENT_LIST_DIR}/src/admit_pc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/agent_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/agent_outbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/agent_route.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/agent_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/agent_thumbnail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/command_fanout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/relock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/send_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/wanted_state.cpp)
target_include_directories(kiv_hub_agents PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_agents PUBLIC kiv_hub kiv_hub_serving kiv_asio)
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_agents)

kiv_add_tests(NAME kiv_hub_agents_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/agent_units_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/agent_link_test.cpp
  LIBS kiv_hub_agents kiv_hub_serving kiv_hub)

# The agent link of the kiv-hub program with an independent agent and
# console and with kiv-sim-agent fleets.
if(TARGET kiv-hub AND TARGET kiv-sim-agent)
  kiv_add_tests(NAME kiv_hub_agent_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/agent_program_test.cpp
    LIBS kiv_hub_agents kiv_hub_serving kiv_hub)
  add_dependencies(kiv_hub_agent_program_tests kiv-hub kiv-sim-agent)
  target_compile_definitions(kiv_hub_agent_program_tests PRIVATE
    KIV_HUB_BINARY="$<TARGET_FILE:kiv-hub>"
    KIV_SIM_AGENT_BINARY="$<TARGET_FILE:kiv-sim-agent>"
    KIV_AGENT_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/tests/agent_scenarios.py")
endif()

# Agent text frames read and handled. With KIV_FUZZ (clang) a libFuzzer
# program built from the message handling alone (the rest of the link needs
# coroutines that clang 14 cannot compile under UBSan); in an ordinary build
# its corpus replays as a test.
if(KIV_FUZZ)
  add_executable(kiv_hub_fuzz_agent_message
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_agent_message.cpp ${CMAKE_CURRENT_LIST_DIR}/src/agent_messages.cpp)
  target_include_directories(kiv_hub_fuzz_agent_message PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
  target_link_libraries(kiv_hub_fuzz_agent_message PRIVATE kiv_hub)
  target_link_options(kiv_hub_fuzz_agent_message PRIVATE -fsanitize=fuzzer)
else()
  add_executable(kiv_hub_fuzz_replay_agent_message
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_agent_message.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(kiv_hub_fuzz_replay_agent_message PRIVATE kiv_hub_agents kiv_hub)
  add_test(NAME hub_fuzz_replay_agent_message
    COMMAND kiv_hub_fuzz_replay_agent_message ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/agent_message)
  set_tests_properties(hub_fuzz_replay_agent_message PROPERTIES ENVIRONMENT "KIV_REPORT_URL=off")
endif()
