# Desktop notifications: libnotify for the system's notifier, the page script
# of the notification plugin, and a notification service of the tests' own.

pkg_check_modules(KASMO_NOTIFY REQUIRED IMPORTED_TARGET libnotify)
target_link_libraries(kasmo_native PRIVATE PkgConfig::KASMO_NOTIFY)

kasmo_embed_file(${PROJECT_SOURCE_DIR}/src/platform/notification_page.js
  ${CMAKE_BINARY_DIR}/generated/notification_page_script.cpp notification_page_script)
target_sources(kasmo_native PRIVATE ${CMAKE_BINARY_DIR}/generated/notification_page_script.cpp)

target_sources(kasmo_test_support PRIVATE tests/support/fake_notification_service.cpp)

if(NOT KASMO_SANITIZE)
  # The libnotify notifier against the tests' service on a private session bus.
  kasmo_test(notifier_tests tests/platform/linux/notifier_test.cpp)
  target_link_libraries(notifier_tests PRIVATE kasmo_test_support)

  # The page script in Node, with a scripted bridge.
  add_test(NAME notification_page_script
    COMMAND node --test ${PROJECT_SOURCE_DIR}/tests/platform/notification_page_test.mjs)

  add_executable(notification-service tests/desktop/notification_service.cpp tests/support/fake_notification_service.cpp)
  target_compile_options(notification-service PRIVATE ${KASMO_WARNINGS})
  target_include_directories(notification-service PRIVATE tests)
  target_link_libraries(notification-service PRIVATE kasmo_core PkgConfig::KASMO_GIO_UNIX)

  # The program's notifications on a virtual desktop; alone, as it records.
  add_test(NAME notification_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/notification_e2e.sh
      $<TARGET_FILE:kasmo> $<TARGET_FILE:notification-service>)
  set_tests_properties(notification_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
endif()
