# The C++ back end's parse-table printer and service generator (libkestc),
# and the abstract RPC interfaces generated services derive from (libkestrium).
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/cpp/parse_function_generator.cc
  src/orvane/kestrium/compiler/cpp/service.cc)
kestrium_sources(FULL
  src/orvane/kestrium/service.cc)

# kestrium_generate(): the schemas of a build compiled by kestc. The same
# module serves the installed package (included by kestriumConfig.cmake) and
# this project, where kestrium::kestc and the runtime targets are aliases of
# the targets built here.
set(KESTRIUM_GENERATE_KESTC kestc-bin)
include("${PROJECT_SOURCE_DIR}/cmake/kestrium_generate.cmake")
install(FILES "${PROJECT_SOURCE_DIR}/cmake/kestrium_generate.cmake"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/kestrium")

# pkg-config files locate the installation from their own directory, so an
# install to another prefix than the configured one stays consistent.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KESTRIUM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _kestrium_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" _kestrium_pc_up "${_kestrium_pc_up}")
  set(KESTRIUM_PC_PREFIX "\${pcfiledir}/${_kestrium_pc_up}")
endif()

function(_kestrium_generate_setup)
  add_executable(kestrium::kestc ALIAS kestc-bin)
  add_library(kestrium::kestrium ALIAS kestrium)
  add_library(kestrium::kestrium-lite ALIAS kestrium-lite)
  if(KESTRIUM_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
    # The runtime a test project links for classes generated there.
    string(REPLACE ";" "|" link_libraries
           "$<TARGET_FILE:utf8check>;${KESTRIUM_ABSL_DEPS};Threads::Threads")
    foreach(part declare sets cpp)
      add_test(NAME kestrium_generate_${part}_test
        COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/testdata/kestrium_generate/run_test.sh"
                "$<TARGET_FILE:kestc-bin>"
                "${PROJECT_SOURCE_DIR}/cmake/kestrium_generate.cmake"
                "${PROJECT_BINARY_DIR}/kestrium_generate_${part}_test" ${part}
                "-DKESTRIUM_LIBRARY=$<TARGET_FILE:kestrium>"
                "-DKESTRIUM_INCLUDE_DIR=${KESTRIUM_SRC_ROOT}"
                "-DKESTRIUM_LINK_LIBRARIES=${link_libraries}"
                "-DKESTRIUM_SANITIZE=${KESTRIUM_SANITIZE}")
      set_tests_properties(kestrium_generate_${part}_test PROPERTIES
                           SKIP_RETURN_CODE 77)
    endforeach()
  endif()
endfunction()
cmake_language(DEFER CALL _kestrium_generate_setup)
