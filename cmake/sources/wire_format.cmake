# The reflection-driven wire format and the parts of the extension set that
# need descriptors.
kestrium_sources(FULL
  src/orvane/kestrium/extension_set_heavy.cc
  src/orvane/kestrium/wire_format.cc)
