# The stage-0 generator of the runtime's own schema classes (tools/bootstrap,
# Python 3 with the standard library only). Nothing is compiled here; its
# test checks the parser and the descriptor encoder.
if(KESTRIUM_BUILD_TESTS)
  add_test(NAME bootstrap_stage0
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/bootstrap/stage0_test.py)
endif()
