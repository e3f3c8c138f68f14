# cpp_generated_test: classes the C++ back end generates from the schemas in
# compiler/cpp/testdata/generated/, compiled at build time by the in-tree
# kestc (through the emulator when cross-compiling) and tested against the
# dynamic messages of the same schemas. Its test source stays out of
# compiler_test (see KESTRIUM_SEPARATE_TEST_SOURCES in CMakeLists.txt).
set(_kestrium_cpp_generated_dir
    "${PROJECT_SOURCE_DIR}/src/orvane/kestrium/compiler/cpp")
set_property(GLOBAL APPEND PROPERTY KESTRIUM_SEPARATE_TEST_SOURCES
             "${_kestrium_cpp_generated_dir}/generated_test.cc")

function(_kestrium_cpp_generated_test_setup)
  set(dir "${PROJECT_SOURCE_DIR}/src/orvane/kestrium/compiler/cpp")
  set(schemas "${dir}/testdata/generated")
  add_executable(cpp_generated_test "${dir}/generated_test.cc")
  kestrium_generate(TARGET cpp_generated_test
    KEST_FILES "${schemas}/kest2_types.kest"
               "${schemas}/kest3_types.kest"
               "${schemas}/edition2023_types.kest"
               "${schemas}/edition2024_types.kest"
               "${schemas}/lite_types.kest"
    IMPORT_DIRS "${schemas}" "${KESTRIUM_SRC_ROOT}")
  target_link_libraries(cpp_generated_test PRIVATE
    kestrium GTest::gtest_main GTest::gmock)
  add_test(NAME cpp_generated_test COMMAND cpp_generated_test)
endfunction()
if(KESTRIUM_BUILD_TESTS)
  # After cpp_table.cmake has included kestrium_generate() and GTest is found.
  cmake_language(DEFER CALL _kestrium_cpp_generated_test_setup)
endif()
