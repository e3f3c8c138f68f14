/*
 * Builds the shared empty string once per process and supplies the slow paths behind default
 * strings and sub-message copies. The one-time initialiser constructs the string, registers its
 * teardown and then raises a flag that readers test without a lock. Duplicating, adopting and
 * swapping messages rely on the message form of CloneSlow whenever a new object is needed.
 */
#include "orvane/kestrium/generated_message_util.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/stubs/common.h"

namespace orvane {
namespace kestrium {
namespace internal {

KESTRIUM_CONSTINIT ExplicitlyConstructedArenaString fixed_address_empty_string;
KESTRIUM_CONSTINIT std::atomic<bool> init_kestrium_defaults_state{false};

namespace {

void DestroyEmptyString(const void*) {
  fixed_address_empty_string.Destruct();
}

bool InitKestriumDefaultsImpl() {
  fixed_address_empty_string.DefaultConstruct();
  OnShutdownRun(&DestroyEmptyString, nullptr);
  // Stored last with release ordering, so a thread whose acquire load reads true also sees the
  // constructed string.
  init_kestrium_defaults_state.store(true, std::memory_order_release);
  return true;
}

// Constant-initialised default instances refer to the empty string without
// running any code, so the defaults are built while the library loads, before
// any user code can read such an instance.
[[maybe_unused]] const bool kDefaultsBuiltAtLoad = (InitKestriumDefaults(), true);

}  // namespace

void InitKestriumDefaultsSlow() {
  static const bool is_inited = InitKestriumDefaultsImpl();
  (void)is_inited;
}

size_t StringSpaceUsedExcludingSelfLong(const std::string& str) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(&str);
  const uintptr_t data = reinterpret_cast<uintptr_t>(str.data());
  // Compared as integers because ordering pointers to unrelated objects is unspecified. A heap
  // string with capacity 31 counts as 32 bytes.
  if (data >= start && data < start + sizeof(str)) {
    // The characters live inside the string object itself.
    return 0;
  }
  return str.capacity() + 1;
}

const std::string& LazyString::Init() const {
  KESTRIUM_CONSTINIT static absl::Mutex mu(absl::kConstInit);
  absl::MutexLock lock(&mu);
  const std::string* res = inited_.load(std::memory_order_acquire);
  // Tested again under the lock, since another thread may have built the string after the caller's
  // load.
  if (res == nullptr) {
    // init_value_ shares its bytes with string_buf_, so it is copied out before construction
    // overwrites it.
    const InitValue value = init_value_;
    res = ::new (static_cast<void*>(string_buf_))
        std::string(value.data, value.size);
    inited_.store(res, std::memory_order_release);
  }
  return *res;
}

MessageLite* CloneSlow(Arena* arena, const MessageLite& value) {
  MessageLite* copy = value.New(arena);
  copy->CheckTypeAndMergeFrom(value);
  return copy;
}

std::string* CloneSlow(Arena* arena, const std::string& value) {
  return Arena::Create<std::string>(arena, value);
}

MessageLite* DuplicateIfNonNullInternal(MessageLite* message) {
  if (message == nullptr) return nullptr;
  return CloneSlow(nullptr, *message);
}

MessageLite* GetOwnedMessageInternal(Arena* message_arena,
                                     MessageLite* submessage,
                                     Arena* submessage_arena) {
  if (message_arena != nullptr && submessage_arena == nullptr) {
    message_arena->Own(submessage);
    return submessage;
  }
  return CloneSlow(message_arena, *submessage);
}

void GenericSwap(MessageLite* a, MessageLite* b) {
  MessageLite* temp = CloneSlow(nullptr, *a);
  // A merge adds to what is there, so each side is cleared first. With weak messages holding "ab"
  // and "c", a becomes "c", not "abc", and b gets "ab" from temp.
  a->Clear();
  a->CheckTypeAndMergeFrom(*b);
  b->Clear();
  b->CheckTypeAndMergeFrom(*temp);
  delete temp;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
