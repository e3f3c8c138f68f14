# The schema-language parser with its source-location table, and the error
# interface of descriptor builds.
kestrium_sources(FULL
  src/orvane/kestrium/compiler/parser.cc
  src/orvane/kestrium/descriptor_error_collector.cc)
