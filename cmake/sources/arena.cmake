# The arena allocator.
kestrium_sources(LITE
  src/orvane/kestrium/arena.cc)
