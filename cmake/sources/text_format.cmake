# The text format printer and parser, the debug strings of messages, and the
# runtime's constants and helpers for Any.
kestrium_sources(FULL
  src/orvane/kestrium/any.cc
  src/orvane/kestrium/text_format.cc
  src/orvane/kestrium/text_format_parser.cc)
