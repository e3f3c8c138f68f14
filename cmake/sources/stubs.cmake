# Logging and checks, the version check and the shutdown registry.
kestrium_sources(LITE
  src/orvane/kestrium/stubs/common.cc
  src/orvane/kestrium/stubs/logging.cc)
