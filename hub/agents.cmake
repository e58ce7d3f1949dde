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
