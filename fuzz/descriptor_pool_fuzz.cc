// Fuzzing of descriptor pools: arbitrary bytes are parsed as a
// FileDescriptorSet and its files are built into a pool, in order. Every
// built file must be found again by name and by each of its symbols, and its
// CopyTo output must rebuild into the same file. The same files are then
// served to a second pool through a database, and the raw bytes are offered
// to an encoded database as one file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/stubs/logging.h"

namespace {

using ::orvane::kestrium::Descriptor;
using ::orvane::kestrium::DescriptorPool;
using ::orvane::kestrium::EncodedDescriptorDatabase;
using ::orvane::kestrium::EnumDescriptor;
using ::orvane::kestrium::FieldDescriptor;
using ::orvane::kestrium::FileDescriptor;
using ::orvane::kestrium::FileDescriptorKest;
using ::orvane::kestrium::FileDescriptorSet;
using ::orvane::kestrium::Message;
using ::orvane::kestrium::SimpleDescriptorDatabase;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Swallows build errors; they are expected for most inputs.
class QuietCollector : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(absl::string_view, absl::string_view, const Message*,
                   ErrorLocation, absl::string_view) override {}
};

void CheckEnum(const DescriptorPool& pool, const EnumDescriptor* type) {
  Check(pool.FindEnumTypeByName(type->full_name()) == type);
  for (int i = 0; i < type->value_count(); ++i) {
    const int number = type->value(i)->number();
    const auto* found = type->FindValueByNumber(number);
    Check(found != nullptr && found->number() == number);
    Check(type->FindValueByName(type->value(i)->name()) == type->value(i));
  }
  const auto* unknown = type->FindValueByNumberCreatingIfUnknown(-123457);
  Check(unknown != nullptr && unknown->number() == -123457);
}

void CheckMessage(const DescriptorPool& pool, const Descriptor* message) {
  Check(pool.FindMessageTypeByName(message->full_name()) == message);
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    Check(message->FindFieldByName(field->name()) == field);
    Check(message->FindFieldByNumber(field->number()) == field);
    Check(pool.FindFieldByName(field->full_name()) == field);
    Check(field->index() == i);
    const FieldDescriptor* by_lowercase =
        message->FindFieldByLowercaseName(field->lowercase_name());
    Check(by_lowercase != nullptr &&
          by_lowercase->lowercase_name() == field->lowercase_name());
    if (field->has_default_value()) field->DefaultValueAsString(true);
    field->has_presence();
    field->is_packed();
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    Check(pool.FindExtensionByName(message->extension(i)->full_name()) ==
          message->extension(i));
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CheckMessage(pool, message->nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    CheckEnum(pool, message->enum_type(i));
  }
  std::vector<const FieldDescriptor*> extensions;
  pool.FindAllExtensions(message, &extensions);
}

void CheckFile(DescriptorPool* pool, const FileDescriptor* file) {
  Check(pool->FindFileByName(file->name()) == file);
  for (int i = 0; i < file->message_type_count(); ++i) {
    CheckMessage(*pool, file->message_type(i));
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    CheckEnum(*pool, file->enum_type(i));
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    const FieldDescriptor* extension = file->extension(i);
    Check(pool->FindExtensionByNumber(extension->containing_type(),
                                      extension->number()) != nullptr);
  }
  // What CopyTo writes is the file as the pool knows it: building it again
  // must find the existing file.
  FileDescriptorKest copy;
  file->CopyTo(&copy);
  QuietCollector errors;
  Check(pool->BuildFileCollectingErrors(copy, &errors) == file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  ::orvane::kestrium::ScopedLogCapture capture;
  const absl::string_view input(reinterpret_cast<const char*>(data), size);

  EncodedDescriptorDatabase encoded;
  encoded.Add(data, static_cast<int>(size));

  FileDescriptorSet set;
  if (!set.ParsePartialFromString(input)) return 0;

  DescriptorPool pool;
  QuietCollector errors;
  SimpleDescriptorDatabase database;
  std::vector<std::string> built;
  for (const FileDescriptorKest& file : set.file()) {
    database.Add(file);
    const FileDescriptor* result = pool.BuildFileCollectingErrors(file, &errors);
    if (result == nullptr) {
      // A failed build leaves nothing behind.
      if (std::find(built.begin(), built.end(), file.name()) == built.end()) {
        Check(pool.FindFileByName(file.name()) == nullptr);
      }
      continue;
    }
    CheckFile(&pool, result);
    built.push_back(result->name());
  }

  // The same files through a database, loaded on demand.
  DescriptorPool lazy(&database, &errors);
  for (const std::string& name : built) lazy.FindFileByName(name);
  return 0;
}
