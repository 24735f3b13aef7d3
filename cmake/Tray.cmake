# The notification area: libdbusmenu-glib exports the StatusNotifierItem's menu,
# Xlib tells whether an XEmbed system tray is there.

pkg_check_modules(KASMO_TRAY REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4 x11)
target_link_libraries(kasmo_native PUBLIC PkgConfig::KASMO_TRAY)

if(NOT KASMO_SANITIZE)
  # A watcher, a panel's use of an item and a few X11 looks, for the end-to-end test.
  add_executable(tray-probe tests/desktop/tray_probe.cpp tests/support/sni_host.cpp)
  target_compile_options(tray-probe PRIVATE ${KASMO_WARNINGS})
  target_include_directories(tray-probe PRIVATE tests)
  target_link_libraries(tray-probe PRIVATE kasmo_core PkgConfig::KASMO_GIO_UNIX PkgConfig::KASMO_TRAY)
  # The program's tray with a watcher, an XEmbed tray and none; alone, as it records.
  add_test(NAME tray_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/tray_e2e.sh $<TARGET_FILE:kasmo> $<TARGET_FILE:tray-probe>)
  set_tests_properties(tray_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()

# The StatusNotifierItem against a watcher of the tests on a private session
# bus. Not under the sanitizers: GLib's type system and bus keep what they
# allocate for the life of the process.
if(NOT KASMO_SANITIZE)
  kasmo_test(tray_tests tests/platform/linux/tray_test.cpp tests/support/sni_host.cpp)
  target_link_libraries(tray_tests PRIVATE kasmo_native)
endif()
