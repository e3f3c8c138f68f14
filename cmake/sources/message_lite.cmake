# The message base class and the table-driven parser.
kestrium_sources(LITE
  src/orvane/kestrium/generated_message_tctable_lite.cc
  src/orvane/kestrium/message_lite.cc)
