// Planning a file's storage: one pass over the file's message counts every
// descriptor, name string and small array the build will allocate, so that
// all of it comes from one block, and sizes the symbol tables so that the
// file's symbols go in without rehashing.
//
// The counts are upper bounds of what the build asks for (a build that stops
// early uses less); a build that asks for more than planned stops the
// process, so each allocation of the build has its count here.

#include "orvane/kestrium/descriptor_builder_impl.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

class FilePlanner {
 public:
  FilePlanner(bool lazy, FileAllocationPlan* plan) : lazy_(lazy), plan_(plan) {}

  void PlanFile(const FileDescriptorKest& proto) {
    plan_->Add<FileDescriptor>(1);
    plan_->Add<FileDescriptorTables>(1);
    plan_->Add<std::string>(2);  // Name and package.
    // Each proper prefix of the package may become a package symbol.
    const int64_t dots = static_cast<int64_t>(
        std::count(proto.package().begin(), proto.package().end(), '.'));
    plan_->Add<SubpackageSymbol>(dots);
    plan_->Add<std::string>(dots);
    symbols_ += static_cast<size_t>(dots) + 1;

    plan_->Add<const FileDescriptor*>(proto.dependency_size());
    if (lazy_) {
      // Names of imports resolved on first use.
      plan_->Add<absl::once_flag>(1);
      plan_->Add<const std::string*>(proto.dependency_size());
      plan_->Add<std::string>(proto.dependency_size());
    }
    plan_->Add<const std::string*>(proto.option_dependency_size());
    plan_->Add<std::string>(proto.option_dependency_size());
    plan_->Add<int>(proto.public_dependency_size());
    plan_->Add<int>(proto.weak_dependency_size());

    plan_->Add<Descriptor>(proto.message_type_size());
    for (const DescriptorKest& message : proto.message_type()) {
      PlanMessage(message, kNestingBudget);
    }
    plan_->Add<EnumDescriptor>(proto.enum_type_size());
    for (const EnumDescriptorKest& e : proto.enum_type()) PlanEnum(e);
    plan_->Add<ServiceDescriptor>(proto.service_size());
    for (const ServiceDescriptorKest& service : proto.service()) {
      PlanService(service);
    }
    plan_->Add<FieldDescriptor>(proto.extension_size());
    for (const FieldDescriptorKest& field : proto.extension()) {
      PlanField(field);
    }
  }

  size_t symbols() const { return symbols_; }
  // Symbols by parent: every symbol, and each enum value again as a child
  // of its enum.
  size_t children() const { return symbols_ + enum_values_; }
  size_t fields() const { return fields_; }
  size_t enum_values() const { return enum_values_; }

 private:
  void PlanNames() {
    plan_->Add<std::string>(2);  // Name and full name.
    ++symbols_;
  }

  void PlanReservedNames(int n) {
    plan_->Add<const std::string*>(n);
    plan_->Add<std::string>(n);
  }

  // `budget` is the nesting budget the build has left when it reaches the
  // message: nested types are built only while more than one unit is left.
  void PlanMessage(const DescriptorKest& proto, int budget) {
    PlanNames();
    plan_->Add<OneofDescriptor>(proto.oneof_decl_size());
    plan_->Add<std::string>(2 * static_cast<int64_t>(proto.oneof_decl_size()));
    symbols_ += static_cast<size_t>(proto.oneof_decl_size());
    plan_->Add<FieldDescriptor>(proto.field_size());
    for (const FieldDescriptorKest& field : proto.field()) PlanField(field);
    plan_->Add<EnumDescriptor>(proto.enum_type_size());
    for (const EnumDescriptorKest& e : proto.enum_type()) PlanEnum(e);
    plan_->Add<Descriptor::ExtensionRange>(proto.extension_range_size());
    plan_->Add<FieldDescriptor>(proto.extension_size());
    for (const FieldDescriptorKest& field : proto.extension()) {
      PlanField(field);
    }
    plan_->Add<Descriptor::ReservedRange>(proto.reserved_range_size());
    PlanReservedNames(proto.reserved_name_size());
    if (budget > 1) {
      plan_->Add<Descriptor>(proto.nested_type_size());
      for (const DescriptorKest& nested : proto.nested_type()) {
        PlanMessage(nested, budget - 1);
      }
    }
  }

  void PlanField(const FieldDescriptorKest& proto) {
    // Name, full name, lowercase, camel-case and JSON names.
    plan_->Add<std::string>(5);
    ++symbols_;
    ++fields_;
    // A string or bytes default is kept as a string; so is, when types are
    // resolved on first use, the type's name and an enum default's name.
    if (proto.has_default_value()) plan_->Add<std::string>(1);
    if (lazy_ && proto.has_type_name()) {
      plan_->Add<absl::once_flag>(1);
      plan_->Add<std::string>(2);
    }
  }

  void PlanEnum(const EnumDescriptorKest& proto) {
    PlanNames();
    plan_->Add<EnumValueDescriptor>(proto.value_size());
    plan_->Add<std::string>(2 * static_cast<int64_t>(proto.value_size()));
    symbols_ += static_cast<size_t>(proto.value_size());
    enum_values_ += static_cast<size_t>(proto.value_size());
    plan_->Add<EnumDescriptor::ReservedRange>(proto.reserved_range_size());
    PlanReservedNames(proto.reserved_name_size());
  }

  void PlanService(const ServiceDescriptorKest& proto) {
    PlanNames();
    plan_->Add<MethodDescriptor>(proto.method_size());
    plan_->Add<std::string>(2 * static_cast<int64_t>(proto.method_size()));
    symbols_ += static_cast<size_t>(proto.method_size());
    if (lazy_) {
      // Input and output type names, resolved on first use.
      plan_->Add<std::string>(2 * static_cast<int64_t>(proto.method_size()));
      plan_->Add<absl::once_flag>(2 * static_cast<int64_t>(proto.method_size()));
    }
  }

  const bool lazy_;
  FileAllocationPlan* const plan_;
  size_t symbols_ = 0;
  size_t fields_ = 0;
  size_t enum_values_ = 0;
};

}  // namespace

bool DescriptorBuilder::Impl::AllocateFileStorage(
    const FileDescriptorKest& proto) {
  FileAllocationPlan plan;
  FilePlanner planner(pool_->lazily_build_dependencies(), &plan);
  planner.PlanFile(proto);
  alloc_ = tables_->AllocateFile(plan);
  if (alloc_ == nullptr) return false;
  tables_->ReserveSymbols(planner.symbols());
  planned_children_ = planner.children();
  planned_fields_ = planner.fields();
  planned_enum_values_ = planner.enum_values();
  return true;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
