# The interface of language back ends (CodeGenerator, GeneratorContext) and
# the helpers they share.
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/code_generator.cc)
