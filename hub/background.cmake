# The hub's background tasks: housekeeping, the liveness sweep and the usage
# tick, with the interval timing they share.
include_guard(GLOBAL)

add_library(kiv_hub_background
  ${CMAKE_CURRENT_LIST_DIR}/src/flush_usage_day.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/housekeeping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/liveness_sweep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/send_usage_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/tend_shares.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/tick_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/usage_tick.cpp)
target_include_directories(kiv_hub_background PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_background PUBLIC kiv_hub kiv_asio)

kiv_add_tests(NAME kiv_hub_background_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/usage_days_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/housekeeping_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/interval_policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/liveness_sweep_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/hub_announcement_test.cpp
  LIBS kiv_hub_background)
if(TARGET kiv_hub_background_tests)
  target_compile_definitions(kiv_hub_background_tests PRIVATE
    KIV_MDNS_SERVICES_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/start_mdns_services.sh")
endif()

# The served hub runs these tasks and saves the day's usage at its stop.
if(TARGET kiv_hub_serving)
  target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_background)
  # A class that ends by itself ends teachers' watching too.
  target_link_libraries(kiv_hub_background PUBLIC kiv_hub_watching)
endif()
