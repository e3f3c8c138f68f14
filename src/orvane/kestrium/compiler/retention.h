// Removing options of source retention from schema descriptions.
//
// An option field whose own `FieldOptions.retention` is RETENTION_SOURCE is
// meant for the compiler only: back ends, plug-ins and generated code do
// not see it. The functions here return (or edit) description messages with
// every such option cleared, at any depth of the options, custom options
// included. An options message that held nothing but source-retention
// options disappears instead of staying present and empty, and with it the
// source locations of everything removed.
//
// Custom options are known fields only to the pool that declares them; the
// functions that take a descriptor use the descriptor's pool, so options
// declared in the user's own schemas are found. None of them fails: when a
// copy through the pool's own types cannot be made, the warning "Failed to
// fully strip source-retention options" is logged (at most once a second)
// and only the options the runtime itself knows are removed.
//
// Thread safety: every function works on its own copies and may run on any
// thread; the pools must not be built into meanwhile.

#ifndef ORVANE_KESTRIUM_COMPILER_RETENTION_H_
#define ORVANE_KESTRIUM_COMPILER_RETENTION_H_

#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// Strips `file_kest` in place. When `pool` knows the type
// orvane.kestrium.FileDescriptorKest and is not the generated pool, the
// message is read as that type of `pool`, so that custom options declared
// in `pool`'s schemas are stripped too. Source locations inside removed
// options are removed.
KESTRIUM_EXPORT void StripSourceRetentionOptions(const DescriptorPool& pool,
                                                 FileDescriptorKest& file_kest);

// A copy of `file` (with its source code info when
// `include_source_code_info`), stripped through `file`'s pool.
KESTRIUM_EXPORT FileDescriptorKest StripSourceRetentionOptions(
    const FileDescriptor& file, bool include_source_code_info = false);

// Copies of one element with everything nested in it, stripped through the
// element's pool.
KESTRIUM_EXPORT DescriptorKest
StripSourceRetentionOptions(const Descriptor& message);
KESTRIUM_EXPORT DescriptorKest_ExtensionRange StripSourceRetentionOptions(
    const Descriptor& message, const Descriptor::ExtensionRange& range);
KESTRIUM_EXPORT EnumDescriptorKest
StripSourceRetentionOptions(const EnumDescriptor& enm);
KESTRIUM_EXPORT FieldDescriptorKest
StripSourceRetentionOptions(const FieldDescriptor& field);
KESTRIUM_EXPORT OneofDescriptorKest
StripSourceRetentionOptions(const OneofDescriptor& oneof);

// Copies of one element's own options, stripped through the element's pool.
// Nested elements are not visited.
KESTRIUM_EXPORT FileOptions
StripLocalSourceRetentionOptions(const FileDescriptor& file);
KESTRIUM_EXPORT MessageOptions
StripLocalSourceRetentionOptions(const Descriptor& message);
KESTRIUM_EXPORT ExtensionRangeOptions StripLocalSourceRetentionOptions(
    const Descriptor& message, const Descriptor::ExtensionRange& range);
KESTRIUM_EXPORT EnumOptions
StripLocalSourceRetentionOptions(const EnumDescriptor& enm);
KESTRIUM_EXPORT EnumValueOptions
StripLocalSourceRetentionOptions(const EnumValueDescriptor& value);
KESTRIUM_EXPORT FieldOptions
StripLocalSourceRetentionOptions(const FieldDescriptor& field);
KESTRIUM_EXPORT OneofOptions
StripLocalSourceRetentionOptions(const OneofDescriptor& oneof);
KESTRIUM_EXPORT ServiceOptions
StripLocalSourceRetentionOptions(const ServiceDescriptor& service);
KESTRIUM_EXPORT MethodOptions
StripLocalSourceRetentionOptions(const MethodDescriptor& method);

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_RETENTION_H_
