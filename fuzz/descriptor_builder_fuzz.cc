// Fuzzing of the descriptor builder: arbitrary bytes are parsed as a
// FileDescriptorKest and built into a pool that already holds the runtime's
// own schemas, so that options, features and imports of descriptor.kest are
// all reachable. Whatever the input, the build must either succeed or fail
// cleanly; a failed build must leave nothing behind (building the same
// message again fails the same way), and a successful one is either returned
// again for the same message or, when the message does not round-trip,
// refused as a second file of that name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/stubs/logging.h"

namespace {

using ::orvane::kestrium::DescriptorPool;
using ::orvane::kestrium::FileDescriptor;
using ::orvane::kestrium::FileDescriptorKest;

void Check(bool condition) {
  if (!condition) std::abort();
}

class CountingCollector : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(absl::string_view, absl::string_view,
                   const ::orvane::kestrium::Message*, ErrorLocation location,
                   absl::string_view message) override {
    Check(location >= NAME && location <= OTHER);
    ++errors;
    last.assign(message.data(), message.size());
  }
  int errors = 0;
  std::string last;
};

template <size_t N>
void BuildEmbedded(DescriptorPool* pool, const char (&bytes)[N]) {
  FileDescriptorKest file;
  Check(file.ParseFromArray(bytes, static_cast<int>(N - 1)));
  Check(pool->BuildFile(file) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::orvane::kestrium::ScopedLogCapture capture;
  FileDescriptorKest proto;
  if (!proto.ParsePartialFromArray(data, static_cast<int>(size))) return 0;

  DescriptorPool pool;
  BuildEmbedded(&pool,
                descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest);
  BuildEmbedded(
      &pool,
      descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest);

  CountingCollector errors;
  const FileDescriptor* file = pool.BuildFileCollectingErrors(proto, &errors);
  if (file == nullptr) {
    Check(errors.errors > 0);
    // A failed file leaves no trace: not even its name is taken.
    if (proto.name() != "orvane/kestrium/descriptor.kest" &&
        proto.name() != "orvane/kestrium/cpp_features.kest") {
      Check(pool.FindFileByName(proto.name()) == nullptr);
      CountingCollector again;
      Check(pool.BuildFileCollectingErrors(proto, &again) == nullptr);
      Check(again.errors == errors.errors);
    }
    return 0;
  }
  Check(errors.errors == 0);
  {
    CountingCollector again;
    const FileDescriptor* second = pool.BuildFileCollectingErrors(proto, &again);
    Check(second == file ||
          (second == nullptr && again.errors == 1 &&
           again.last == "A file with this name is already in the pool."));
  }
  // Walk what was built: every option has been interpreted.
  Check(file->options().uninterpreted_option_size() == 0);
  for (int i = 0; i < file->message_type_count(); ++i) {
    Check(file->message_type(i)->options().uninterpreted_option_size() == 0);
    for (int j = 0; j < file->message_type(i)->field_count(); ++j) {
      const auto* field = file->message_type(i)->field(j);
      Check(field->containing_type() == file->message_type(i));
      Check(!field->name().empty());
      Check(field->options().uninterpreted_option_size() == 0);
    }
  }
  return 0;
}
