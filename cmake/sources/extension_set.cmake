# Extension fields: storage, the registry of generated extensions, parsing
# and serialization.
kestrium_sources(LITE
  src/orvane/kestrium/extension_set.cc)
