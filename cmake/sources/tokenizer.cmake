# The lexer of the schema language and the text format, and the
# locale-independent number conversions shared with text, JSON and the
# code generators.
kestrium_sources(FULL
  src/orvane/kestrium/io/strtod.cc
  src/orvane/kestrium/io/tokenizer.cc)
