// Preloaded into the test programs by dev/test-tsan. Debian's Abseil is not
// built with ThreadSanitizer, so the sanitizer cannot see absl::Mutex and
// reports every access guarded by one as a race. This library wraps the
// mutex's lock, unlock, try-lock and destructor entry points with the
// sanitizer's mutex annotations and forwards to the real functions. It also
// wraps the spin-lock wait behind absl::call_once: a thread that waited there
// for another thread's initialisation acquires what that thread released.
// Races on data that no mutex or once-flag guards are still reported.
//
// Built without -fsanitize. The annotation functions are weak, so a program
// without the sanitizer runtime (ctest itself) loads this library and only
// forwards.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
void __tsan_mutex_destroy(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_pre_lock(void* addr, unsigned flags) __attribute__((weak));
int __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion)
    __attribute__((weak));
int __tsan_mutex_pre_unlock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void* addr, unsigned flags)
    __attribute__((weak));
void __tsan_acquire(void* addr) __attribute__((weak));
}

namespace {

constexpr unsigned kRead = 1 << 3;
constexpr unsigned kTry = 1 << 4;
constexpr unsigned kTryFailed = 1 << 5;

template <typename F>
F Real(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (p == nullptr) {
    std::fprintf(stderr, "absl_mutex_annotations: %s not found\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}

using VoidFn = void (*)(void*);
using BoolFn = bool (*)(void*);

bool Annotated() { return __tsan_mutex_pre_lock != nullptr; }

void Lock(VoidFn real, void* self, unsigned flags) {
  if (Annotated()) __tsan_mutex_pre_lock(self, flags);
  real(self);
  if (Annotated()) __tsan_mutex_post_lock(self, flags, 0);
}

void Unlock(VoidFn real, void* self, unsigned flags) {
  if (Annotated()) __tsan_mutex_pre_unlock(self, flags);
  real(self);
  if (Annotated()) __tsan_mutex_post_unlock(self, flags);
}

bool TryLock(BoolFn real, void* self, unsigned flags) {
  if (Annotated()) __tsan_mutex_pre_lock(self, flags | kTry);
  const bool ok = real(self);
  if (Annotated()) {
    __tsan_mutex_post_lock(self, flags | kTry | (ok ? 0 : kTryFailed), 0);
  }
  return ok;
}

void Destroy(VoidFn real, void* self) {
  if (Annotated()) __tsan_mutex_destroy(self, 0);
  real(self);
}

}  // namespace

// The mangled names of absl::Mutex's members in Debian's Abseil (inline
// namespace debian3).
#define KESTRIUM_ABSL_MUTEX(name) _ZN4absl7debian35Mutex##name

extern "C" {

void KESTRIUM_ABSL_MUTEX(4LockEv)(void* self) {
  static VoidFn real = Real<VoidFn>("_ZN4absl7debian35Mutex4LockEv");
  Lock(real, self, 0);
}
void KESTRIUM_ABSL_MUTEX(10ReaderLockEv)(void* self) {
  static VoidFn real = Real<VoidFn>("_ZN4absl7debian35Mutex10ReaderLockEv");
  Lock(real, self, kRead);
}
void KESTRIUM_ABSL_MUTEX(6UnlockEv)(void* self) {
  static VoidFn real = Real<VoidFn>("_ZN4absl7debian35Mutex6UnlockEv");
  Unlock(real, self, 0);
}
void KESTRIUM_ABSL_MUTEX(12ReaderUnlockEv)(void* self) {
  static VoidFn real = Real<VoidFn>("_ZN4absl7debian35Mutex12ReaderUnlockEv");
  Unlock(real, self, kRead);
}
bool KESTRIUM_ABSL_MUTEX(7TryLockEv)(void* self) {
  static BoolFn real = Real<BoolFn>("_ZN4absl7debian35Mutex7TryLockEv");
  return TryLock(real, self, 0);
}
bool KESTRIUM_ABSL_MUTEX(13ReaderTryLockEv)(void* self) {
  static BoolFn real = Real<BoolFn>("_ZN4absl7debian35Mutex13ReaderTryLockEv");
  return TryLock(real, self, kRead);
}
void KESTRIUM_ABSL_MUTEX(D1Ev)(void* self) {
  static VoidFn real = Real<VoidFn>("_ZN4absl7debian35MutexD1Ev");
  Destroy(real, self);
}
void KESTRIUM_ABSL_MUTEX(D2Ev)(void* self) {
  static VoidFn real = Real<VoidFn>("_ZN4absl7debian35MutexD2Ev");
  Destroy(real, self);
}

// uint32_t absl::base_internal::SpinLockWait(std::atomic<uint32_t>*, int,
//     const SpinLockWaitTransition[], SchedulingMode)
using SpinLockWaitFn = unsigned (*)(void*, int, const void*, int);
unsigned _ZN4absl7debian313base_internal12SpinLockWaitEPSt6atomicIjEiPKNS1_22SpinLockWaitTransitionENS1_14SchedulingModeE(
    void* word, int n, const void* transitions, int scheduling_mode) {
  static SpinLockWaitFn real = Real<SpinLockWaitFn>(
      "_ZN4absl7debian313base_internal12SpinLockWaitEPSt6atomicIjEiPKNS1_"
      "22SpinLockWaitTransitionENS1_14SchedulingModeE");
  const unsigned state = real(word, n, transitions, scheduling_mode);
  if (__tsan_acquire != nullptr) __tsan_acquire(word);
  return state;
}

}  // extern "C"
