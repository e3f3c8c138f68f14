# Removal of source-retention options from the descriptions handed to back
# ends and plug-ins.
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/retention.cc)
