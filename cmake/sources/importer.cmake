# Source trees over disk directories, the descriptor database that parses
# schema files from them on demand, and the importer that bundles a database
# with a pool.
kestrium_sources(FULL
  src/orvane/kestrium/compiler/importer.cc)
