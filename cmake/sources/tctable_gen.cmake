# The parse-table builder (descriptions of parse tables from descriptors, for
# the C++ back end and for run time) and the run-time tables of full types
# without a generated table.
kestrium_sources(FULL
  src/orvane/kestrium/generated_message_reflection_tctable.cc
  src/orvane/kestrium/generated_message_tctable_gen.cc)
