// Feature resolution: declared features merged along the element tree and
// their effect on labels, types and packing.

#include "orvane/kestrium/descriptor_builder_impl.h"

namespace orvane {
namespace kestrium {

namespace internal {

// ---------------------------------------------------------------------------
// Features

// Resolves the features of every element of the file, parents before their
// children, then applies their effect on labels and types.
void DescriptorBuilder::Impl::ResolveFileFeatures(
    FileDescriptor* result, const FileDescriptorKest& proto) {
  // The file has no parent, so it passes null, and `is_file` makes it merge even when it declares
  // nothing. That gives `merged_features_` a value before the loops below hand it down.
  ResolveFeatures(result, result->options_, nullptr, proto, proto.name(),
                  true);
  // Descriptors and schema messages are walked by the same index, so element `i` of each list must
  // describe the same declaration; otherwise errors would point at the wrong one.
  for (int i = 0; i < result->message_type_count_; ++i) {
    ResolveMessageFeatures(&result->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < result->enum_type_count_; ++i) {
    ResolveEnumFeatures(&result->enum_types_[i], proto.enum_type(i),
                        result->merged_features_);
  }
  for (int i = 0; i < result->extension_count_; ++i) {
    ResolveFieldFeatures(&result->extensions_[i], proto.extension(i),
                         result->merged_features_);
  }
  for (int i = 0; i < result->service_count_; ++i) {
    ServiceDescriptor* service = &result->services_[i];
    ResolveFeatures(service, service->options_, result->merged_features_,
                    proto.service(i), service->full_name(), false);
    for (int j = 0; j < service->method_count_; ++j) {
      MethodDescriptor* method = &service->methods_[j];
      ResolveFeatures(method, method->options_, service->merged_features_,
                      proto.service(i).method(j), method->full_name(), false);
    }
  }
  // This second pass has to follow the loops above: `ResolveFieldFeatures` infers features from
  // the label, type and ctype that `PostProcessField` rewrites or clears.
  for (int i = 0; i < result->message_type_count_; ++i) {
    PostProcessMessage(&result->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < result->extension_count_; ++i) {
    PostProcessField(&result->extensions_[i], proto.extension(i));
  }
}

// Every way out sets both `proto_features_` and `merged_features_`, even after an error, so
// children and post-processing can dereference them. `parent` must already be resolved and may be
// null for the file alone. `extra` holds inferred features, which are merged but never recorded as
// declared.
template <typename DescriptorT, typename OptionsT>
void DescriptorBuilder::Impl::ResolveFeatures(DescriptorT* descriptor,
                                              const OptionsT* options,
                                              const FeatureSet* parent,
                                              const MessageLite& proto,
                                              absl::string_view element_name,
                                              bool is_file, FeatureSet extra) {
  // The declared features leave the options message for the descriptor.
  FeatureSet declared;
  // `declared` is a copy, taken before the clear, because `features()` refers into the message
  // being changed. Options without features are not written to, which matters if they are a shared
  // default instance.
  if (options != nullptr && options->has_features()) {
    OptionsT* mutable_options = const_cast<OptionsT*>(options);
    declared = mutable_options->features();
    mutable_options->clear_features();
    // The error does not end the work: the features are still merged so that the descriptor is
    // left with valid pointers.
    if (file_->edition_ < EDITION_2023) {
      AddError(element_name, proto,
               is_file ? ErrorLocation::EDITIONS : ErrorLocation::NAME,
               "Features are only valid under editions.");
    }
  }
  // What the schema wrote is the element's declared set; features inferred
  // from legacy syntax take part in merging only.
  const bool has_declared = declared.ByteSizeLong() > 0;
  // The test is on size, not presence: a `features` message that is written but has nothing set
  // counts as undeclared. The file is left out because it has no parent set to share.
  if (!has_declared && !is_file && extra.ByteSizeLong() == 0) {
    // Most elements declare and infer nothing: they share one empty set and
    // their parent's merged features, without a lookup each.
    if (empty_features_ == nullptr) {
      empty_features_ = tables_->InternFeatureSet(FeatureSet());
    }
    descriptor->proto_features_ = empty_features_;
    descriptor->merged_features_ = parent;
    return;
  }
  // A copy is interned because the next line merges the inferred features into `declared`, and
  // `proto_features_` must keep only what was written.
  descriptor->proto_features_ = tables_->InternFeatureSet(FeatureSet(declared));
  // Where both set the same scalar field, `extra` wins. `ResolveFieldFeatures` therefore infers no
  // string type when one is declared.
  declared.MergeFrom(extra);
  if (declared.ByteSizeLong() == 0 && !is_file) {
    descriptor->merged_features_ = parent;
    return;
  }
  // Static, because `merged_features_` may point at it after a failed merge and outlive this call.
  static const FeatureSet kEmpty;
  absl::StatusOr<FeatureSet> merged = feature_resolver_->MergeFeatures(
      parent == nullptr ? kEmpty : *parent, declared);
  if (!merged.ok()) {
    AddError(element_name, proto,
             is_file ? ErrorLocation::EDITIONS : ErrorLocation::NAME,
             merged.status().message());
    descriptor->merged_features_ = parent == nullptr ? &kEmpty : parent;
    return;
  }
  descriptor->merged_features_ = tables_->InternFeatureSet(*std::move(merged));
  // Elements with inferred features alone are not queued for lifetime checks. The name is copied
  // into the tables because `element_name` is only a view, while the queue keeps a pointer.
  if (has_declared) {
    validations_.emplace_back(tables_->AllocateString(element_name),
                              descriptor->proto_features_);
  }
}

// Goes from the outside in: the message itself comes first, since its members and nested messages
// read its `merged_features_` as their parent.
void DescriptorBuilder::Impl::ResolveMessageFeatures(
    Descriptor* message, const DescriptorKest& proto) {
  const FeatureSet* parent = message->containing_type_ == nullptr
                                 ? file_->merged_features_
                                 : message->containing_type_->merged_features_;
  ResolveFeatures(message, message->options_, parent, proto,
                  message->full_name(), false);
  const FeatureSet* features = message->merged_features_;
  // Oneofs must be resolved before the fields below, whose parent may be a oneof.
  for (int i = 0; i < message->oneof_decl_count_; ++i) {
    OneofDescriptor* oneof = &message->oneof_decls_[i];
    ResolveFeatures(oneof, oneof->options_, features, proto.oneof_decl(i),
                    oneof->full_name(), false);
  }
  for (int i = 0; i < message->nested_type_count_; ++i) {
    ResolveMessageFeatures(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    ResolveEnumFeatures(&message->enum_types_[i], proto.enum_type(i), features);
  }
  // A range has no name of its own, so its errors are reported under the message's name.
  for (int i = 0; i < message->extension_range_count_; ++i) {
    Descriptor::ExtensionRange* range = &message->extension_ranges_[i];
    ResolveFeatures(range, range->options_, features, proto.extension_range(i),
                    message->full_name(), false);
  }
  for (int i = 0; i < message->field_count_; ++i) {
    FieldDescriptor* field = &message->fields_[i];
    // A field in a oneof inherits from the oneof, so a feature set there reaches its members and
    // overrides the message's.
    const FeatureSet* field_parent =
        field->containing_oneof_ != nullptr
            ? field->containing_oneof_->merged_features_
            : features;
    ResolveFieldFeatures(field, proto.field(i), field_parent);
  }
  // Extensions inherit from the message they are declared in, not from the one they extend.
  for (int i = 0; i < message->extension_count_; ++i) {
    ResolveFieldFeatures(&message->extensions_[i], proto.extension(i),
                         features);
  }
}

void DescriptorBuilder::Impl::ResolveEnumFeatures(
    EnumDescriptor* e, const EnumDescriptorKest& proto,
    const FeatureSet* parent) {
  ResolveFeatures(e, e->options_, parent, proto, e->full_name(), false);
  // Values inherit from the enum's merged set, not from `parent`, so the enum has to be resolved
  // first.
  for (int i = 0; i < e->value_count_; ++i) {
    EnumValueDescriptor* value = &e->values_[i];
    ResolveFeatures(value, value->options_, e->merged_features_, proto.value(i),
                    value->full_name(), false);
  }
}

void DescriptorBuilder::Impl::ResolveFieldFeatures(
    FieldDescriptor* field, const FieldDescriptorKest& proto,
    const FeatureSet* parent) {
  // Legacy files express some features through labels, types and options.
  FeatureSet inferred;
  const FieldOptions& options = *field->options_;
  if (file_->edition_ == EDITION_KEST2 || file_->edition_ == EDITION_KEST3) {
    if (field->label_ == FieldDescriptor::LABEL_REQUIRED) {
      inferred.set_field_presence(FeatureSet::LEGACY_REQUIRED);
    }
    if (field->type_ == FieldDescriptor::TYPE_GROUP) {
      inferred.set_message_encoding(FeatureSet::DELIMITED);
    }
    // With `packed = false`, a KEST3 field gets EXPANDED, while a KEST2 field infers nothing and
    // keeps the inherited encoding. `packed = true` gives PACKED in both.
    if (options.has_packed()) {
      if (options.packed()) {
        inferred.set_repeated_field_encoding(FeatureSet::PACKED);
      } else if (file_->edition_ == EDITION_KEST3) {
        inferred.set_repeated_field_encoding(FeatureSet::EXPANDED);
      }
    }
  }
  // Applies in every edition. It must run before `ResolveFeatures`, which clears the features read
  // here.
  if (options.has_ctype() && options.ctype() == FieldOptions::CORD &&
      !(options.has_features() &&
        options.features().GetExtension(ks::cpp).has_string_type())) {
    inferred.MutableExtension(ks::cpp)->set_string_type(ks::CppFeatures::CORD);
  }
  ResolveFeatures(field, field->options_, parent, proto, field->full_name(),
                  false, std::move(inferred));
}

void DescriptorBuilder::Impl::PostProcessField(
    FieldDescriptor* field, const FieldDescriptorKest& /*proto*/) {
  const FeatureSet& features = *field->merged_features_;
  // Only optional fields change; a repeated field that inherits LEGACY_REQUIRED stays repeated.
  if (features.field_presence() == FeatureSet::LEGACY_REQUIRED &&
      field->label_ == FieldDescriptor::LABEL_OPTIONAL) {
    field->label_ = FieldDescriptor::LABEL_REQUIRED;
  }
  // Fields inside a map entry keep TYPE_MESSAGE: a message-typed map value does not become a group
  // even when DELIMITED is inherited from the file.
  if (field->type_ == FieldDescriptor::TYPE_MESSAGE &&
      features.message_encoding() == FeatureSet::DELIMITED &&
      !(field->containing_type_ != nullptr &&
        field->containing_type_->options().map_entry())) {
    // A lazily typed field is marked by its pool once the file is built,
    // without loading the file that defines its type.
    const Descriptor* type =
        field->type_once_ == nullptr ? field->message_type() : nullptr;
    // The map field itself is also left alone, as its type is a map entry.
    if (type != nullptr && !type->options().map_entry()) {
      field->type_ = FieldDescriptor::TYPE_GROUP;
    }
  }
  if (field->type_ == FieldDescriptor::TYPE_STRING ||
      field->type_ == FieldDescriptor::TYPE_BYTES) {
    field->cpp_string_type_ =
        static_cast<uint8_t>(field->CalculateCppStringType());
  }
  // The value is saved before it is cleared. Clearing it any earlier would hide it from
  // `ResolveFieldFeatures`, which infers CORD from it.
  if (field->options_->has_ctype()) {
    field->legacy_ctype_ = field->options_->ctype();
    const_cast<FieldOptions*>(field->options_)->clear_ctype();
  }
}

void DescriptorBuilder::Impl::PostProcessMessage(Descriptor* message,
                                                 const DescriptorKest& proto) {
  // Needs the interpreted options and the resolved JSON format.
  CheckJsonNames(proto, message);
  // The recursion reaches nested messages at any depth, so their fields and extensions are
  // processed too; the file's own loop covers only top-level ones.
  for (int i = 0; i < message->nested_type_count_; ++i) {
    PostProcessMessage(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->field_count_; ++i) {
    PostProcessField(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    PostProcessField(&message->extensions_[i], proto.extension(i));
  }
}

}  // namespace internal

}  // namespace kestrium
}  // namespace orvane
