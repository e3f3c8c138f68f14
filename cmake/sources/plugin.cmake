# The plug-in protocol's messages (compiler/plugin.kest, classes written by
# the stage-0 generator in tools/bootstrap and checked in) and the plug-in
# side of the protocol.
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/plugin.ks.cc)
