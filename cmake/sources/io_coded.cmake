# Coded streams and the wire format primitives.
kestrium_sources(LITE
  src/orvane/kestrium/io/coded_stream.cc
  src/orvane/kestrium/wire_format_lite.cc)
