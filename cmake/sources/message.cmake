# The full message base with its factory, reflection over message layouts
# and the descriptor tables of generated files, and the whole-message
# operations over reflection.
kestrium_sources(FULL
  src/orvane/kestrium/generated_message_bases.cc
  src/orvane/kestrium/generated_message_reflection.cc
  src/orvane/kestrium/generated_message_tctable_full.cc
  src/orvane/kestrium/message.cc
  src/orvane/kestrium/reflection_ops.cc)
