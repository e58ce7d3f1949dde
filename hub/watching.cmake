# Watching, the full-size view, Take Control and remote input.
include_guard(GLOBAL)

add_library(kiv_hub_watching
  ${CMAKE_CURRENT_LIST_DIR}/src/watching_requests.cpp)
target_include_directories(kiv_hub_watching PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_watching PUBLIC kiv_hub kiv_hub_serving kiv_hub_agents kiv_asio)
# The dispatcher and forget_console call in here.
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_watching)
