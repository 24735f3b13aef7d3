# The loopback HTTP origin that streams the asset scope's files to the page's
# media element (libsoup, which WebKitGTK brings), and its tests against a real
# HTTP client on 127.0.0.1.

pkg_check_modules(KASMO_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
target_link_libraries(kasmo_native PUBLIC PkgConfig::KASMO_SOUP)

kasmo_test(asset_server_tests tests/platform/linux/asset_http_server_test.cpp)
target_link_libraries(asset_server_tests PRIVATE kasmo_native)
# The policy text comes from the application context, which carries the icon.
target_sources(asset_server_tests PRIVATE ${CMAKE_BINARY_DIR}/generated/program_icon.cpp)
