# Classes and presenting.
include_guard(GLOBAL)

add_library(kiv_hub_presenting
  ${CMAKE_CURRENT_LIST_DIR}/src/presenting_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/slides.cpp)
target_include_directories(kiv_hub_presenting PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_presenting PUBLIC kiv_hub kiv_hub_serving kiv_hub_agents kiv_asio)
# The dispatcher and forget_console call in here.
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub_presenting)
