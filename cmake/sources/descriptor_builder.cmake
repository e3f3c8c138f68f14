# Feature resolution (edition defaults, merging, lifetime checks) and the
# builder that turns FileDescriptorKest messages into linked descriptors.
kestrium_sources(FULL
  src/orvane/kestrium/descriptor_builder.cc
  src/orvane/kestrium/descriptor_builder_features.cc
  src/orvane/kestrium/descriptor_builder_options.cc
  src/orvane/kestrium/descriptor_builder_plan.cc
  src/orvane/kestrium/descriptor_builder_validation.cc
  src/orvane/kestrium/feature_resolver.cc)
