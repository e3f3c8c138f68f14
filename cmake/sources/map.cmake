# The map container behind map fields.
kestrium_sources(LITE
  src/orvane/kestrium/map.cc)
