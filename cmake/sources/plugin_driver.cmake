# Running plug-ins as child processes and the driver's side of the plug-in
# protocol.
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/subprocess.cc)
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/command_line_interface.cc)
# The driver's output writers and its encode/decode modes.
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/command_line_interface_output.cc
  src/orvane/kestrium/compiler/command_line_interface_codec.cc)
