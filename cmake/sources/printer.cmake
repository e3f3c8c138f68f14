# The template printer through which code generators write their output.
kestrium_sources(FULL
  src/orvane/kestrium/io/printer.cc)
