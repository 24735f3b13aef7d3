# The meeting-service client: HTTP (libcurl), the device token in the Secret
# Service (libsecret), and a loopback meeting service for the tests (cpp-httplib).

pkg_check_modules(KASMO_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(KASMO_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(KASMO_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(kasmo_native PUBLIC PkgConfig::KASMO_CURL PkgConfig::KASMO_SECRET)

target_sources(kasmo_test_support PRIVATE tests/support/fake_meeting_service.cpp tests/support/silent_server.cpp)
target_link_libraries(kasmo_test_support PUBLIC PkgConfig::KASMO_HTTPLIB)

# The Secret Service store against a real keyring, under a private session bus.
add_executable(keyring_check tests/api/keyring_check.cpp)
target_compile_options(keyring_check PRIVATE ${KASMO_WARNINGS})
target_link_libraries(keyring_check PRIVATE kasmo_native)
if(NOT KASMO_SANITIZE)
  add_test(NAME api_keyring COMMAND ${CMAKE_SOURCE_DIR}/tests/api/keyring_test.sh $<TARGET_FILE:keyring_check>)
  set_tests_properties(api_keyring PROPERTIES TIMEOUT 60)
endif()

# Upload throughput and memory against the curl tool (run by hand: bench/api/upload_bench.sh).
add_executable(upload_bench EXCLUDE_FROM_ALL bench/api/upload_bench.cpp)
target_compile_options(upload_bench PRIVATE ${KASMO_WARNINGS})
target_include_directories(upload_bench PRIVATE tests)
target_link_libraries(upload_bench PRIVATE kasmo_test_support)

# Commands next to requests that never get an answer (run by hand: bench/api/hung_requests.sh).
add_executable(hung_requests_bench EXCLUDE_FROM_ALL bench/api/hung_requests.cpp)
target_compile_options(hung_requests_bench PRIVATE ${KASMO_WARNINGS})
target_include_directories(hung_requests_bench PRIVATE tests)
target_link_libraries(hung_requests_bench PRIVATE kasmo_test_support)

# The tests' meeting service as a program, for end-to-end runs and benchmarks.
add_executable(fake-meeting-service tests/desktop/fake_service_main.cpp)
target_compile_options(fake-meeting-service PRIVATE ${KASMO_WARNINGS})
target_link_libraries(fake-meeting-service PRIVATE kasmo_test_support)

# A meeting's audio played in the real program from its loopback media origin.
if(NOT KASMO_SANITIZE)
  add_test(NAME audio_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/audio_e2e.sh $<TARGET_FILE:kasmo> $<TARGET_FILE:fake-meeting-service>)
  set_tests_properties(audio_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
  # The settings screen's start-at-login switch writes and removes the session's autostart entry.
  add_test(NAME settings_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/settings_e2e.sh $<TARGET_FILE:kasmo> $<TARGET_FILE:fake-meeting-service>)
  set_tests_properties(settings_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()
