# The global shortcut (a key grab through X11) and the single instance (a lock
# file and a Unix socket), with the tests that run them against a real X server
# and the real program.

pkg_check_modules(KASMO_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(kasmo_native PUBLIC PkgConfig::KASMO_X11)

if(NOT KASMO_SANITIZE)
  pkg_check_modules(KASMO_XTST REQUIRED IMPORTED_TARGET xtst)

  # The X11 service in this process, keys typed through XTest, under a display of its own.
  add_executable(x11_shortcut_tests tests/desktop/x11_shortcut_test.cpp)
  target_compile_options(x11_shortcut_tests PRIVATE ${KASMO_WARNINGS})
  target_link_libraries(x11_shortcut_tests PRIVATE kasmo_test_support GTest::gtest_main PkgConfig::KASMO_XTST)
  add_test(NAME x11_shortcut
    COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/on_display.sh $<TARGET_FILE:x11_shortcut_tests>)
  set_tests_properties(x11_shortcut PROPERTIES TIMEOUT 60)

  # Another program that holds Ctrl+Shift+R, or asks whether anyone does.
  add_executable(x11_grab_key tests/desktop/x11_grab_key.cpp)
  target_compile_options(x11_grab_key PRIVATE ${KASMO_WARNINGS})
  target_link_libraries(x11_grab_key PRIVATE PkgConfig::KASMO_X11)

  add_test(NAME shortcut_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/shortcut_e2e.sh $<TARGET_FILE:kasmo> $<TARGET_FILE:x11_grab_key>
            $<TARGET_FILE:tray-probe>)
  # Alone: it records sound, like the recorder's real-device test.
  set_tests_properties(shortcut_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
  add_test(NAME single_instance_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/single_instance_e2e.sh $<TARGET_FILE:kasmo>)
  # Alone too: its second launch must end within two seconds, which a loaded machine can stretch.
  set_tests_properties(single_instance_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()
