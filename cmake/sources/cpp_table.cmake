# The C++ back end's parse-table printer and service generator (libkestc),
# and the abstract RPC interfaces generated services derive from (libkestrium).
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/cpp/parse_function_generator.cc)
