# The compiler library.
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/versions.cc)
