# The interface's screens in Debian's Chromium: the page is built, served on
# 127.0.0.1 with a scripted native side, checked for overflow at the window's
# sizes and photographed into build/test-artifacts/ui/.
add_test(NAME ui_e2e COMMAND npm run e2e --silent WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(ui_e2e PROPERTIES TIMEOUT 300)
