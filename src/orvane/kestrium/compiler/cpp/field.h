// Field generators of the C++ back end: one object per field prints
// everything that depends on the field's family (primitive, enum, string,
// message; singular or repeated): its storage member, accessors, and its
// share of the generated clear, size, serialize, merge, swap and destroy
// code. `MessageGenerator` decides the order and the has-bit grouping and
// calls into these.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_FIELD_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_FIELD_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"
#include "orvane/kestrium/compiler/cpp/options.h"
#include "orvane/kestrium/descriptor.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// The storage family of a field, the primary key of the layout order.
enum class FieldFamily {
  kRepeated = 0,
  kString = 1,
  kMessage = 2,
  kZeroInitializable = 3,
  kOther = 4,
};

// The base of every field generator. Holds the field, its has-bit index
// (set by the message generator once the layout is known) and the printer
// variables every template of the field uses:
//   classname, name, field_ (the member, "_impl_.NAME_"), member, full_name,
//   kname (the schema name), number, camel, tag_size, deprecated; with a
//   has-bit, has_word, has_mask, set_hasbit, clear_hasbit; in a oneof,
//   oneof_name, oneof_index and case_constant.
class FieldGeneratorBase {
 public:
  FieldGeneratorBase(const FieldDescriptor* field, const Options& options,
                     MessageSCCAnalyzer* scc);
  FieldGeneratorBase(const FieldGeneratorBase&) = delete;
  FieldGeneratorBase& operator=(const FieldGeneratorBase&) = delete;
  virtual ~FieldGeneratorBase();

  const FieldDescriptor* field() const { return field_; }
  // The real oneof the field is a member of, or null. Members live in the
  // oneof's union (`_impl_.ONEOF_.NAME_`) and have no has-bit: the oneof's
  // case word says which member is set.
  const OneofDescriptor* oneof() const {
    return field_->real_containing_oneof();
  }
  const std::string& member() const { return member_; }
  const std::string& name() const { return name_; }

  // Layout facts.
  virtual FieldFamily Family() const = 0;
  // The alignment the layout assumes for the member (fixed numbers, never
  // the host's: generated text must not depend on the machine running
  // kestc).
  virtual int AlignmentEstimate() const;
  // Whether the member's default is all-zero bytes (cleared with memset).
  virtual bool IsZeroInitializable() const { return false; }
  // Whether the member is a plain value (a number or a pointer) that
  // `InternalSwap` exchanges with `std::swap`.
  virtual bool IsPlainMember() const { return false; }

  // The has-bit index, or -1.
  int has_bit_index() const { return has_bit_index_; }
  void SetHasBitIndex(int index);
  int has_word() const { return has_bit_index_ / 32; }
  std::string has_mask() const;

  // The condition under which the field is written, sized and merged, over
  // `bits` (the loaded has-bit word): the bit alone for a true has-bit; for
  // a hint bit also a non-default value.
  std::string PresenceCondition(absl::string_view bits,
                                absl::string_view object) const;

  // The member's C++ type.
  virtual std::string StorageType() const = 0;
  // Member initializers ("member_{...}") for the constant-initialized and
  // the arena constructor of Impl_.
  virtual std::string ConstexprInit() const = 0;
  virtual std::string ArenaInit() const = 0;
  // Whether the arena constructor uses its argument for this member.
  virtual bool UsesArena() const { return false; }
  // Extra members after the repeated ones (packed fields' cached sizes).
  virtual void GenerateExtraMembers(const Formatter& format) const {}
  virtual void ExtraConstexprInits(std::vector<std::string>* inits) const {}
  virtual void ExtraArenaInits(std::vector<std::string>* inits) const {}

  virtual void GenerateAccessorDeclarations(const Formatter& format) const = 0;
  virtual void GenerateInlineAccessorDefinitions(
      const Formatter& format) const = 0;
  virtual void GenerateDestructorCode(const Formatter& format) const {}
  // Definitions of the field's static members (source, namespace scope).
  virtual void GenerateStaticMembers(const Formatter& format) const {}
  // Clearing inside a has-bit chunk (`cached_has_bits` loaded); numbers are
  // cleared by the message generator (memset runs and defaults).
  virtual void GenerateClearingCode(const Formatter& format) const = 0;
  virtual void GenerateSerializeCode(const Formatter& format) const = 0;
  virtual void GenerateByteSize(const Formatter& format) const = 0;
  virtual void GenerateMergingCode(const Formatter& format) const = 0;
  // Merging a set oneof member (`from`'s case is this field).
  virtual void GenerateOneofMergingCode(const Formatter& format) const;
  virtual void GenerateSwappingCode(const Formatter& format) const;
  // Adds the member's heap use to `total` in the space-used function.
  virtual void GenerateSpaceUsed(const Formatter& format) const {}

  // The field's type card, as the constant expression of the parse table.
  virtual std::string TypeCardText() const = 0;
  // Whether the field's parse-table entry needs an aux entry (enum
  // validation data or a default instance).
  virtual bool NeedsAux() const { return false; }
  virtual void GenerateAuxEntry(const Formatter& format) const {}

  // A formatter with the field's variables over `vars`.
  Formatter MakeFormatter(io::Printer* printer,
                          const Formatter::Vars& vars) const;

 protected:
  const FieldDescriptor* const field_;
  const Options& options_;
  MessageSCCAnalyzer* const scc_;
  const std::string name_;
  const std::string member_;
  Formatter::Vars vars_;
  int has_bit_index_ = -1;
};

// Whether `field` is stored as a `MicroString`: with
// `experimental_cpp_micro_string`, a singular VIEW string or bytes field
// outside oneofs and map entries whose default is empty (fields with other
// defaults keep the standard representation).
bool IsMicroStringField(const FieldDescriptor* field, const Options& options);

// The generator of `field`'s family, or an error naming the field when its
// family is not generated yet.
absl::StatusOr<std::unique_ptr<FieldGeneratorBase>> MakeFieldGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_FIELD_H_
