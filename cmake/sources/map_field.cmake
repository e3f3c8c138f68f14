# Map fields of full messages: the map and its repeated view kept in step,
# typed access to map contents, and the map accessors of Reflection.
kestrium_sources(FULL
  src/orvane/kestrium/generated_message_reflection_map.cc
  src/orvane/kestrium/map_field.cc)
