// The descriptor builder: turns one `FileDescriptorKest` into the linked,
// immutable descriptors of a `DescriptorPool`, or rejects it.
//
// Internal to the descriptor pool. Applications build files through
// `DescriptorPool::BuildFile` and `BuildFileCollectingErrors`; the pool calls
// `internal::DescriptorBuilder::BuildFile` with its mutex (if any) held
// exclusively.
//
// A build resolves every type name of the file against the files it may see,
// checks names, numbers and ranges, interprets the options the schema parser
// left uninterpreted, resolves the features of every element, and reports
// every problem to the error collector (or to the log without one). A file
// is built completely or not at all: a failed build rolls the pool's tables
// back to where they were.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_BUILDER_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_BUILDER_H_

#include <memory>
#include <string>
#include <vector>

#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

// The declared features of the elements of a file being built, whose
// lifetimes (introduced, deprecated, removed editions) are checked once the
// file is complete and before it is kept, against the pool's own definition
// of `FeatureSet` so that custom feature extensions are recognised.
//
// Every instance that had anything added must be validated before it is
// destroyed; destroying it unvalidated is a fatal error.
class KESTRIUM_EXPORT DescriptorPool::DeferredValidation {
 public:
  // Errors go to `error_collector` (not owned; may be null, then to the log).
  DeferredValidation(const DescriptorPool* pool,
                     ErrorCollector* error_collector);
  ~DeferredValidation();

  DeferredValidation(const DeferredValidation&) = delete;
  DeferredValidation& operator=(const DeferredValidation&) = delete;

  // Queues one element's declared features (interned in the pool, so they
  // outlive this object).
  void Add(const FileDescriptor* file, const std::string* element_name,
           const FeatureSet* declared);

  // Checks everything queued and forgets it. False when any error was
  // reported; warnings do not fail.
  bool Validate();

 private:
  struct Entry {
    const FileDescriptor* file;
    const std::string* element_name;
    const FeatureSet* declared;
  };

  const DescriptorPool* pool_;
  ErrorCollector* error_collector_;
  std::vector<Entry> entries_;
};

namespace internal {

// See the file comment.
class KESTRIUM_EXPORT DescriptorBuilder {
 public:
  // Builds `proto` into `pool`: returns the new file, the existing one when
  // an identical file of that name is already in the pool, or null after
  // reporting errors to `error_collector` (null: to the log). The feature
  // lifetimes of the new file are checked before it is kept, so a file that
  // fails them leaves nothing in the pool. The pool's mutex, if it has one,
  // must be held exclusively.
  static const FileDescriptor* BuildFile(
      DescriptorPool* pool, const FileDescriptorKest& proto,
      DescriptorPool::ErrorCollector* error_collector);
  // As above, for a `proto` the caller discards afterwards: the new file
  // takes over its source code info instead of copying it. From a `proto`
  // on the heap the source code info is moved out (`proto` may have none
  // left on return). A `proto` on `*proto_arena` keeps it and the file uses
  // it in place: once the file is built it owns the arena, `*proto_arena`
  // is null and `proto` lives as long as the file (unchanged apart from its
  // source code info); after a failure the caller still owns both. A
  // `proto` on any other arena is copied from, as above.
  static const FileDescriptor* BuildFile(
      DescriptorPool* pool, FileDescriptorKest* proto,
      std::unique_ptr<Arena>* proto_arena,
      DescriptorPool::ErrorCollector* error_collector);

 private:
  class Impl;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_BUILDER_H_
