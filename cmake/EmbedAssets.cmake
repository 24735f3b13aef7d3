# The embedded web interface: the tool that turns the built interface into C++
# source, the function that adds that step to the build, and the libraries the
# asset table needs.

find_package(PkgConfig REQUIRED)
pkg_check_modules(KASMO_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(KASMO_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(KASMO_SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The asset provider decodes the table at run time; pages' nonces and range
# answers' boundaries are random.
target_link_libraries(kasmo_native PRIVATE PkgConfig::KASMO_BROTLIDEC PkgConfig::KASMO_SODIUM)

add_executable(kasmo-embed-assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_compile_options(kasmo-embed-assets PRIVATE ${KASMO_WARNINGS})
target_link_libraries(kasmo-embed-assets PRIVATE kasmo_core PkgConfig::KASMO_BROTLIENC PkgConfig::KASMO_SODIUM)

# kasmo_embed_assets(DIST_DIR OUTPUT_CPP [DEPENDS <targets or files>...])
# Generates OUTPUT_CPP, the definition of embedded_assets(), from every file
# under DIST_DIR. DEPENDS names what produces DIST_DIR when the build does;
# without it the step follows the files found in DIST_DIR.
function(kasmo_embed_assets dist_dir output_cpp)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  get_filename_component(dist_dir "${dist_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output_cpp "${output_cpp}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(dist_files "")
  # A folder the build rewrites may lose files mid-build (hashed names change),
  # so its files are not listed as inputs: what produces it is.
  if(NOT arg_DEPENDS)
    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist_dir}/*")
  endif()
  add_custom_command(
    OUTPUT "${output_cpp}"
    COMMAND kasmo-embed-assets "${dist_dir}" "${output_cpp}"
    DEPENDS kasmo-embed-assets ${dist_files} ${arg_DEPENDS}
    COMMENT "Embedding the web interface from ${dist_dir}"
    VERBATIM)
endfunction()

# The tests build a table from a small interface of their own, and run the tool.
if(TARGET native_tests)
  set(KASMO_EMBED_FIXTURE "${PROJECT_SOURCE_DIR}/tests/context/embed_fixture")
  kasmo_embed_assets("${KASMO_EMBED_FIXTURE}" "${CMAKE_BINARY_DIR}/generated/embed_fixture_assets.cpp")
  target_sources(native_tests PRIVATE "${CMAKE_BINARY_DIR}/generated/embed_fixture_assets.cpp")
  target_link_libraries(native_tests PRIVATE PkgConfig::KASMO_BROTLIENC)
  target_compile_definitions(native_tests PRIVATE
    KASMO_EMBED_TOOL="$<TARGET_FILE:kasmo-embed-assets>"
    KASMO_EMBED_FIXTURE="${KASMO_EMBED_FIXTURE}")
endif()
