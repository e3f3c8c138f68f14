// Fuzzing of descriptor pools: arbitrary bytes are parsed as a
// FileDescriptorSet and its files are built into a pool, in order. Every
// built file must be found again by name and by each of its symbols, and its
// CopyTo output must rebuild into the same file. The same files are added to
// a database (a rejected file must leave no trace in it) and served to an
// eager and to lazily building pools, whose lazily resolved types must agree
// with the eager ones. The raw bytes are offered to an encoded database as
// one file.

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
using ::orvane::kestrium::MethodDescriptor;
using ::orvane::kestrium::ServiceDescriptor;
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

// The file each top-level name of `file` is found in, "" when none.
std::vector<std::string> IndexedFiles(SimpleDescriptorDatabase* database,
                                      const FileDescriptorKest& file) {
  std::vector<std::string> names;
  const auto qualified = [&](const std::string& name) {
    return file.package().empty() ? name : file.package() + "." + name;
  };
  for (const auto& m : file.message_type()) names.push_back(qualified(m.name()));
  for (const auto& e : file.enum_type()) names.push_back(qualified(e.name()));
  for (const auto& s : file.service()) names.push_back(qualified(s.name()));
  for (const auto& x : file.extension()) names.push_back(qualified(x.name()));
  std::vector<std::string> found;
  FileDescriptorKest out;
  found.push_back(database->FindFileByName(file.name(), &out) ? out.name()
                                                               : "");
  for (const std::string& name : names) {
    out.Clear();
    found.push_back(database->FindFileContainingSymbol(name, &out) ? out.name()
                                                                   : "");
  }
  return found;
}

// Touches every lazily resolved part of `file`; where `eager` (the same
// file in an eagerly built pool, or null) resolved a type, the lazy pool
// must resolve the same type with the same field type.
void ResolveMessage(const Descriptor* lazy, const Descriptor* eager) {
  for (int i = 0; i < lazy->field_count(); ++i) {
    const FieldDescriptor* field = lazy->field(i);
    const FieldDescriptor* other = eager != nullptr ? eager->field(i) : nullptr;
    const Descriptor* type = field->message_type();
    const EnumDescriptor* enum_type = field->enum_type();
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      field->default_value_enum();
    }
    if (other != nullptr && other->message_type() != nullptr &&
        type != nullptr) {
      Check(type->full_name() == other->message_type()->full_name());
      Check(field->type() == other->type());
    }
    if (other != nullptr && other->enum_type() != nullptr &&
        enum_type != nullptr) {
      Check(enum_type->full_name() == other->enum_type()->full_name());
    }
  }
  for (int i = 0; i < lazy->extension_count(); ++i) {
    lazy->extension(i)->message_type();
    lazy->extension(i)->enum_type();
  }
  for (int i = 0; i < lazy->nested_type_count(); ++i) {
    ResolveMessage(lazy->nested_type(i),
                   eager != nullptr ? eager->nested_type(i) : nullptr);
  }
}

void ResolveFile(const FileDescriptor* lazy, const FileDescriptor* eager) {
  if (lazy == nullptr) return;
  if (eager != nullptr &&
      (eager->message_type_count() != lazy->message_type_count() ||
       eager->service_count() != lazy->service_count())) {
    eager = nullptr;
  }
  for (int i = 0; i < lazy->dependency_count(); ++i) lazy->dependency(i);
  for (int i = 0; i < lazy->message_type_count(); ++i) {
    ResolveMessage(lazy->message_type(i),
                   eager != nullptr ? eager->message_type(i) : nullptr);
  }
  for (int i = 0; i < lazy->extension_count(); ++i) {
    lazy->extension(i)->message_type();
    lazy->extension(i)->enum_type();
  }
  for (int i = 0; i < lazy->service_count(); ++i) {
    const ServiceDescriptor* service = lazy->service(i);
    for (int j = 0; j < service->method_count(); ++j) {
      const MethodDescriptor* method = service->method(j);
      const Descriptor* input = method->input_type();
      method->output_type();
      if (eager != nullptr && input != nullptr) {
        const Descriptor* other = eager->service(i)->method(j)->input_type();
        Check(other != nullptr && other->full_name() == input->full_name());
      }
    }
  }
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
    const std::vector<std::string> before = IndexedFiles(&database, file);
    if (!database.Add(file)) {
      // A rejected file leaves the database as it was.
      Check(IndexedFiles(&database, file) == before);
    }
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

  // The same files through a database, loaded on demand, eagerly and
  // lazily.
  DescriptorPool eager(&database, &errors);
  DescriptorPool lazy(&database, &errors);
  lazy.InternalSetLazilyBuildDependencies();
  DescriptorPool lazy_placeholders(&database, &errors);
  lazy_placeholders.InternalSetLazilyBuildDependencies();
  lazy_placeholders.AllowUnknownDependencies();
  for (const std::string& name : built) {
    const FileDescriptor* eager_file = eager.FindFileByName(name);
    ResolveFile(lazy.FindFileByName(name), eager_file);
    ResolveFile(lazy_placeholders.FindFileByName(name), eager_file);
  }
  return 0;
}
