# The C++ back end (CppGenerator and its file, message, field, enum and
# extension generators).
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/cpp/helpers.cc
  src/orvane/kestrium/compiler/cpp/padding_optimizer.cc
  src/orvane/kestrium/compiler/cpp/field.cc
  src/orvane/kestrium/compiler/cpp/field_generators/primitive_field.cc
  src/orvane/kestrium/compiler/cpp/field_generators/string_field.cc
  src/orvane/kestrium/compiler/cpp/field_generators/message_field.cc
  src/orvane/kestrium/compiler/cpp/field_generators/map_field.cc
  src/orvane/kestrium/compiler/cpp/enum.cc
  src/orvane/kestrium/compiler/cpp/extension.cc
  src/orvane/kestrium/compiler/cpp/message.cc
  src/orvane/kestrium/compiler/cpp/file.cc
  src/orvane/kestrium/compiler/cpp/generator.cc)
