# Descriptor objects, the descriptor pool with its tables and lookups, the
# generated pool, and the descriptor databases.
kestrium_sources(FULL
  src/orvane/kestrium/descriptor.cc
  src/orvane/kestrium/descriptor_debug_string.cc
  src/orvane/kestrium/descriptor_database.cc)
