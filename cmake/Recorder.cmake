# The recorder: the sound server's client library and the system bus (for the
# sleep inhibitor), its test double, its real-device tests and its benchmark.

find_package(PkgConfig REQUIRED)
pkg_check_modules(KASMO_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(KASMO_GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
target_link_libraries(kasmo_native PUBLIC PkgConfig::KASMO_PULSE PkgConfig::KASMO_GIO_UNIX)

target_sources(kasmo_test_support PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/scripted_audio_host.cpp)

# Records a tone from a private PulseAudio server through the command harness.
if(NOT KASMO_SANITIZE)
  add_test(NAME recorder_real_device
    COMMAND ${PROJECT_SOURCE_DIR}/tests/recorder/real_device_test.sh $<TARGET_FILE:kasmo-invoke>)
  # Alone, so that other tests' load does not starve the sound server's clients.
  set_tests_properties(recorder_real_device PROPERTIES TIMEOUT 60 RUN_SERIAL TRUE)
  # A recording that another process writes into the same folder.
  add_test(NAME recorder_shared_folder
    COMMAND ${PROJECT_SOURCE_DIR}/tests/recorder/shared_folder_test.sh $<TARGET_FILE:kasmo-invoke>)
  set_tests_properties(recorder_shared_folder PROPERTIES TIMEOUT 60 RUN_SERIAL TRUE)
endif()

# The writer's processing cost next to sox (not a test: run it by hand).
add_executable(recorder_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/recorder/writer_bench.cpp)
target_compile_options(recorder_bench PRIVATE ${KASMO_WARNINGS})
target_link_libraries(recorder_bench PRIVATE kasmo_native)
