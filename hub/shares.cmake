# File shares as consoles upload them, and the usage-report requests.
include_guard(GLOBAL)

add_library(kiv_hub_shares
  ${CMAKE_CURRENT_LIST_DIR}/src/share_uploads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/shares_requests.cpp)
target_include_directories(kiv_hub_shares PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_shares PUBLIC kiv_hub kiv_hub_serving kiv_hub_agents kiv_asio)
# The dispatcher and forget_console call in here.
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_shares)
