# Pairing, certificate renewal and wake-on-LAN.
include_guard(GLOBAL)

add_library(kiv_hub_pairing
  ${CMAKE_CURRENT_LIST_DIR}/src/wake.cpp)
target_include_directories(kiv_hub_pairing PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_pairing PUBLIC kiv_hub kiv_asio)

kiv_add_tests(NAME kiv_hub_pairing_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/wake_test.cpp
  LIBS kiv_hub_pairing kiv_hub)
