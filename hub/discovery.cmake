# The mDNS announcement: the Avahi client with its own thread, built as a
# library of its own so the hub links it and its test runs against a real
# avahi-daemon in a network namespace.
include_guard(GLOBAL)

pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)

add_library(kiv_hub_discovery ${CMAKE_CURRENT_LIST_DIR}/src/discovery.cpp)
target_include_directories(kiv_hub_discovery PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_discovery
  PUBLIC kiv_common kiv_asio
  PRIVATE PkgConfig::AVAHI_CLIENT)

kiv_add_tests(NAME kiv_hub_discovery_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/discovery_test.cpp
  LIBS kiv_hub_discovery kiv_common kiv_asio)
if(TARGET kiv_hub_discovery_tests)
  target_compile_definitions(kiv_hub_discovery_tests PRIVATE
    KIV_MDNS_SERVICES_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/start_mdns_services.sh")
endif()
