# The classes of the runtime's own schemas (descriptor.kest and
# cpp_features.kest), written by the stage-0 generator in tools/bootstrap
# and checked in.
kestrium_sources(FULL
  src/orvane/kestrium/cpp_features.ks.cc
  src/orvane/kestrium/descriptor.ks.cc)

# The checked-in classes must be exactly what the generator writes from the
# checked-in schemas.
if(KESTRIUM_BUILD_TESTS)
  add_test(NAME descriptor_classes_up_to_date
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/bootstrap/check_generated.py)
endif()
