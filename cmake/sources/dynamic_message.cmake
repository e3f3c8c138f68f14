# Dynamic messages: objects laid out at run time for any descriptor, with
# their reflection and prototypes.
kestrium_sources(FULL
  src/orvane/kestrium/dynamic_message.cc)
