# The parse-side buffer manager and parse context, the unknown-field holder
# of messages, implicitly weak messages and the debug counters (lite); the
# unknown-field container of full messages.
kestrium_sources(LITE
  src/orvane/kestrium/debug_counter.cc
  src/orvane/kestrium/implicit_weak_message.cc
  src/orvane/kestrium/parse_context.cc)
kestrium_sources(FULL
  src/orvane/kestrium/unknown_field_set.cc)
