# String and repeated field containers, and the process-wide defaults that
# generated code shares.
kestrium_sources(LITE
  src/orvane/kestrium/generated_message_util.cc
  src/orvane/kestrium/repeated_field.cc
  src/orvane/kestrium/repeated_ptr_field.cc
)
kestrium_sources(LITE
  src/orvane/kestrium/arenastring.cc
  src/orvane/kestrium/inlined_string_field.cc
  src/orvane/kestrium/micro_string.cc
)
