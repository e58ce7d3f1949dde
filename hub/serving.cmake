# The hub's serving: the TLS listener, the HTTP server, the console route and
# sessions, and the start path shared by the app and kiv-hub.
include_guard(GLOBAL)

add_library(kiv_hub_serving
  ${CMAKE_CURRENT_LIST_DIR}/src/background_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/console_route.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/connection_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/console_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/forget_console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/hub_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lab_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/push_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/serve_hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sign_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/status_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/tls_listener.cpp)
target_include_directories(kiv_hub_serving PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kiv_hub_serving PUBLIC kiv_hub kiv_asio)

kiv_add_tests(NAME kiv_hub_serving_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/serving_rules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tls_listener_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/console_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/console_executor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/hub_runtime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/websocket_frames_test.cpp
  LIBS kiv_hub_serving)
