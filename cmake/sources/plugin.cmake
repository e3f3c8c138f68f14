# The plug-in protocol: its messages (compiler/plugin.kest, classes written
# by the stage-0 generator in tools/bootstrap and checked in) and the
# plug-in side (PluginMain, RunGeneratorOnRequest).
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/plugin.cc
  src/orvane/kestrium/compiler/plugin.ks.cc)

if(KESTRIUM_BUILD_TESTS)
  # A plug-in program whose parameter says what to answer (see the file's
  # comment). The compiler's tests find it through KESTRIUM_TEST_PLUGIN, the
  # program's absolute path.
  add_executable(kestc-test-plugin
    src/orvane/kestrium/compiler/testdata/test_plugin.cc)
  target_link_libraries(kestc-test-plugin PRIVATE kestc)

  # The test executables are made after every fragment has been read.
  function(_kestrium_plugin_test_setup)
    add_dependencies(compiler_test kestc-test-plugin)
    target_compile_definitions(compiler_test PRIVATE
      "KESTRIUM_TEST_PLUGIN=\"$<TARGET_FILE:kestc-test-plugin>\"")
    # Under an emulator the host cannot start the build's programs itself;
    # the tests start their children through it (RunnablePath).
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
      target_compile_definitions(compiler_test PRIVATE
        "KESTRIUM_TEST_EMULATOR=\"${_emulator}\"")
    endif()
    # Schema text to FileDescriptorKest for the compiler's tests.
    target_sources(compiler_test PRIVATE
      "${PROJECT_SOURCE_DIR}/src/orvane/kestrium/descriptor_test_util.cc")
  endfunction()
  cmake_language(DEFER CALL _kestrium_plugin_test_setup)
endif()

# The fuzz target and the benchmark of the plug-in side need the compiler
# library.
if(KESTRIUM_BUILD_FUZZERS)
  function(_kestrium_plugin_fuzz_setup)
    target_link_libraries(plugin_request_fuzz PRIVATE kestc)
  endfunction()
  cmake_language(DEFER CALL _kestrium_plugin_fuzz_setup)
endif()

if(KESTRIUM_BUILD_BENCHMARKS)
  function(_kestrium_plugin_bench_setup)
    target_link_libraries(plugin_side_bench PRIVATE kestc)
  endfunction()
  cmake_language(DEFER CALL _kestrium_plugin_bench_setup)
endif()
