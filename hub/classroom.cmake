# Console requests and the live classroom: accounts, the lab's name and the
# audit query, the room plan, renaming and removing PCs, and what comes after
# them.
include_guard(GLOBAL)

add_library(kiv_hub_classroom
  ${CMAKE_CURRENT_LIST_DIR}/src/account_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/classroom_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pc_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/room_plan.cpp)
target_include_directories(kiv_hub_classroom PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_classroom PUBLIC kiv_hub kiv_hub_serving kiv_hub_agents kiv_asio)
# The dispatcher hands these requests over.
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_classroom)

kiv_add_tests(NAME kiv_hub_classroom_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/account_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pc_admin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/room_plan_test.cpp
  LIBS kiv_hub_classroom kiv_hub)

# The same requests from an independent console against the kiv-hub program.
if(TARGET kiv-hub)
  kiv_add_tests(NAME kiv_hub_classroom_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/classroom_program_test.cpp
    LIBS kiv_asio)
  add_dependencies(kiv_hub_classroom_program_tests kiv-hub)
  target_compile_definitions(kiv_hub_classroom_program_tests PRIVATE
    KIV_HUB_BINARY="$<TARGET_FILE:kiv-hub>"
    KIV_CLASSROOM_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/tests/classroom_scenarios.py")
endif()
