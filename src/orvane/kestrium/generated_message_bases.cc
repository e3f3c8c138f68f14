/*
 * Clears, sizes, serializes, merges, copies and swaps a message whose whole content is its unknown
 * fields, by forwarding to its metadata and its UnknownFieldSet. CopyImpl is Clear followed by
 * MergeImpl, and ByteSizeLong leaves its result in the cached size.
 */
#include "orvane/kestrium/generated_message_bases.h"

#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace internal {

ZeroFieldsBase::~ZeroFieldsBase() {
  // On an arena the destructor leaves the unknown fields alone; the delete is for heap messages.
  if (GetArena() == nullptr) _internal_metadata_.Delete<UnknownFieldSet>();
}

void ZeroFieldsBase::Clear() {
  _internal_metadata_.Clear<UnknownFieldSet>();
}

size_t ZeroFieldsBase::ByteSizeLong() const {
  const size_t size = static_cast<size_t>(GetUnknownFields().ByteSize());
  _cached_size_.Set(static_cast<int>(size));
  return size;
}

uint8_t* ZeroFieldsBase::_InternalSerialize(
    uint8_t* target, io::EpsCopyOutputStream* stream) const {
  if (!_internal_metadata_.have_unknown_fields()) return target;
  return GetUnknownFields().InternalSerialize(target, stream);
}

void ZeroFieldsBase::MergeImpl(MessageLite& to, const MessageLite& from) {
  auto& to_message = static_cast<ZeroFieldsBase&>(to);
  const auto& from_message = static_cast<const ZeroFieldsBase&>(from);
  KESTRIUM_CHECK(&from_message != &to_message) << "&from != to";
  to_message._internal_metadata_.MergeFrom<UnknownFieldSet>(
      from_message._internal_metadata_);
}

void ZeroFieldsBase::CopyImpl(Message& to, const Message& from) {
  // Without this return a self-copy would empty its own source, and MergeImpl's check would then
  // stop the program.
  if (&from == &to) return;
  auto& to_message = static_cast<ZeroFieldsBase&>(to);
  to_message.Clear();
  MergeImpl(to_message, from);
}

void ZeroFieldsBase::InternalSwap(ZeroFieldsBase* other) {
  _internal_metadata_.Swap<UnknownFieldSet>(&other->_internal_metadata_);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
