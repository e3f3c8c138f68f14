/*
 * Carries a message as uninterpreted bytes: parsed input is appended to one string, and
 * serializing writes that string out again. Parsing enters through table_, whose single fast entry
 * leads to ParseImpl, while merging enters through class_data_. A null data_ counts as empty when
 * it is read, but clearing, parsing or merging into a message needs the string that the
 * constructor allocates.
 */
#include "orvane/kestrium/implicit_weak_message.h"

#include <climits>
#include <cstddef>
#include <string>

#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/parse_context.h"

namespace orvane {
namespace kestrium {
namespace internal {

KESTRIUM_CONSTINIT ImplicitWeakMessageDefaultType
    implicit_weak_message_default_instance;

ImplicitWeakMessage::ImplicitWeakMessage(Arena* arena)
    : MessageLite(arena), data_(new std::string) {}

ImplicitWeakMessage::~ImplicitWeakMessage() {
  delete data_;
  _internal_metadata_.Delete<std::string>();
}

// Empties the string but keeps the object, so data_ stays usable for the next parse or merge.
void ImplicitWeakMessage::Clear() { data_->clear(); }

size_t ImplicitWeakMessage::ByteSizeLong() const {
  const size_t size = data_ == nullptr ? 0 : data_->size();
  // The cache takes an int, so a size of 3,000,000,000 is stored as INT_MAX (2,147,483,647 with a
  // 32-bit int), while the return value keeps the full size.
  cached_size_.Set(size > INT_MAX ? INT_MAX : static_cast<int>(size));
  return size;
}

uint8_t* ImplicitWeakMessage::_InternalSerialize(
    uint8_t* target, io::EpsCopyOutputStream* stream) const {
  if (data_ == nullptr) return target;
  return stream->WriteRaw(data_->data(), static_cast<int>(data_->size()),
                          target);
}

const char* ImplicitWeakMessage::ParseImpl(MessageLite* msg, const char* ptr,
                                           ParseContext* ctx, TcFieldData,
                                           const TcParseTableBase*, uint32_t) {
  std::string* data = static_cast<ImplicitWeakMessage*>(msg)->data_;
  // Bytes already held are kept, and input delivered in several pieces is joined in order: "ab"
  // followed by a parse of "cd" gives "abcd".
  return ctx->AppendUntilEnd(ptr, [data](const char* p, int n) {
    data->append(p, static_cast<size_t>(n));
  });
}

void ImplicitWeakMessage::MergeImpl(MessageLite& to, const MessageLite& from) {
  const auto& source = static_cast<const ImplicitWeakMessage&>(from);
  // A null source adds nothing. The target's string is used without a test, so `to` must already
  // have one.
  if (source.data_ != nullptr) {
    static_cast<ImplicitWeakMessage&>(to).data_->append(*source.data_);
  }
}

constexpr ClassDataLite<38> ImplicitWeakMessage::class_data_ = {
    ClassData(&implicit_weak_message_default_instance.instance,
              &ImplicitWeakMessage::table_.header,
              nullptr,  // no arena destructor
              nullptr,  // always initialized
              &ImplicitWeakMessage::MergeImpl,
              MessageCreator(&MessageCreator::NewInstance<ImplicitWeakMessage>,
                             sizeof(ImplicitWeakMessage),
                             alignof(ImplicitWeakMessage)),
              KESTRIUM_FIELD_OFFSET(ImplicitWeakMessage, cached_size_),
              /*is_lite=*/true),
    "kestrium.internal.ImplicitWeakMessage"};

const ClassData* ImplicitWeakMessage::GetClassData() const {
  return class_data_.base();
}

// The table and class_data_ hold each other's addresses. Both are constant-initialised, so neither
// has to be built before the other at run time.
constexpr TcParseTable<0, 0, 0, 0, 2> ImplicitWeakMessage::table_ = {
    {
        0,  // no has-bits
        0,  // no extensions
        0,  // no fields
        0,  // one fast entry, taken by every tag
        offsetof(decltype(table_), field_lookup_table),
        0xFFFFFFFFu,  // no field numbers 1 to 32
        offsetof(decltype(table_), field_entries),
        0,  // field entries
        0,  // aux entries
        offsetof(decltype(table_), aux_entries),
        class_data_.base(),
        nullptr,  // post-loop handler
        &TcParser::GenericFallbackLite,
    },
    {{&ImplicitWeakMessage::ParseImpl, {}}},
    {65535, 65535},
    {{0, 0, 0, 0}},
    {{}},
    {0},
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
