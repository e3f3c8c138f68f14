// Reflection accessors beside generated ones, per value kind, on the
// hand-written full test message FullAll (message_test_util.h), and the
// first GetDescriptor() of a full class.
//
// Every iteration is one accessor call, so the time per iteration is the
// cost of one get, set or add. Each reflection benchmark has a "Generated"
// twin doing the same through what generated accessors compile to: inline
// has-bit and oneof-case updates and direct member access (written here
// over the class's public `_impl_`, as the generator emits them).
// `benchmark::ClobberMemory()` after each call keeps the compiler from
// folding the generated stores and loads out of the loop.
//
// Repeated adds run on a field that is cleared every 1024 adds (the clear is
// amortised into the figure); repeated gets and sets touch 1024 elements in
// turn.
//
// BM_FirstGetDescriptor forks a child per iteration: in the fresh child the
// test files are registered (untimed, as generated code does at load time)
// and the first FullAll::GetDescriptor() is timed: the generated pool builds
// the file from its serialized description (and, being its first file, its
// own setup), and the reflections of the file's two classes are made.
// BM_FirstGetDescriptorOfSecondFile times FullImplicit's first
// GetDescriptor() after FullAll's, the cost of one more small file.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/message_test_util.h"

// The test classes are not part of the library.
#include "src/orvane/kestrium/message_test_util.cc"

namespace {

using ::kestrium_full_test::FullAll;
using ::kestrium_full_test::FullChild;
using ::kestrium_full_test::FullImplicit;
using ::orvane::kestrium::FieldDescriptor;
using ::orvane::kestrium::Message;
using ::orvane::kestrium::Reflection;

// ============================================================================
// First GetDescriptor()

// Runs `timed` in a forked child after `untimed`, and reports the child's
// measured time as the iteration time.
template <typename Untimed, typename Timed>
void RunInFreshProcess(benchmark::State& state, Untimed untimed, Timed timed) {
  if (FullAll::default_instance().GetClassData()->full().reflection !=
      nullptr) {
    state.SkipWithError("descriptors already assigned in this process");
    return;
  }
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      untimed();
      const auto start = std::chrono::steady_clock::now();
      timed();
      const auto end = std::chrono::steady_clock::now();
      const int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
              .count();
      const ssize_t written = write(fds[1], &ns, sizeof(ns));
      _exit(written == sizeof(ns) ? 0 : 1);
    }
    close(fds[1]);
    int64_t ns = -1;
    const ssize_t got = read(fds[0], &ns, sizeof(ns));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof(ns) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("child failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
}

void BM_FirstGetDescriptor(benchmark::State& state) {
  RunInFreshProcess(
      state, [] { kestrium_full_test::InitFullTestMessages(); },
      [] { benchmark::DoNotOptimize(FullAll::default_instance().GetDescriptor()); });
}
BENCHMARK(BM_FirstGetDescriptor)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FirstGetDescriptorOfSecondFile(benchmark::State& state) {
  RunInFreshProcess(
      state,
      [] {
        kestrium_full_test::InitFullTestMessages();
        benchmark::DoNotOptimize(FullAll::default_instance().GetDescriptor());
      },
      [] {
        benchmark::DoNotOptimize(
            FullImplicit::default_instance().GetDescriptor());
      });
}
BENCHMARK(BM_FirstGetDescriptorOfSecondFile)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ============================================================================
// Accessors

const Reflection* R() {
  static const Reflection* reflection = [] {
    kestrium_full_test::InitFullTestMessages();
    return FullAll::default_instance().GetReflection();
  }();
  return reflection;
}

const FieldDescriptor* F(const char* name) {
  return R()->descriptor()->FindFieldByName(name);
}

constexpr int kElements = 1024;
const std::string kValue(8, 'x');

// A benchmark running `op(message, field, i)` once per iteration on a
// message prepared by `prepare(message, field)`.
template <typename Prepare, typename Op>
void Register(const std::string& name, const char* field_name,
              Prepare prepare, Op op) {
  benchmark::RegisterBenchmark(
      name.c_str(), [field_name, prepare, op](benchmark::State& state) {
        const FieldDescriptor* field = F(field_name);
        FullAll m;
        prepare(m, field);
        int i = 0;
        for (auto _ : state) {
          op(m, field, i++);
          benchmark::ClobberMemory();
        }
      });
}

auto Nothing() {
  return [](FullAll&, const FieldDescriptor*) {};
}

// Fills a repeated field with kElements elements through reflection.
auto Filled() {
  return [](FullAll& m, const FieldDescriptor* f) {
    const Reflection* r = R();
    for (int i = 0; i < kElements; ++i) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, f, i); break;
        case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, f, i); break;
        case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, i); break;
        case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&m, f, i); break;
        case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&m, f, i); break;
        case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, f, i); break;
        case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, f, i & 1); break;
        case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&m, f, i % 3); break;
        case FieldDescriptor::CPPTYPE_STRING: r->AddString(&m, f, kValue); break;
        case FieldDescriptor::CPPTYPE_MESSAGE: r->AddMessage(&m, f); break;
      }
    }
  };
}

// Has-bit update as generated setters do it.
inline void SetBit(FullAll& m, uint32_t bit) { m._impl_._has_bits_[0] |= bit; }

// Scalars: singular get/set, repeated get/set/add, by reflection and by
// generated access.
#define KESTRIUM_SCALAR_BENCHES(KIND, NAME, TYPE, FIELD, MEMBER, BIT, RFIELD,  \
                                RMEMBER, RBIT, VALUE)                          \
  Register("BM_Reflection_Get" #KIND, FIELD, Nothing(),                        \
           [](FullAll& m, const FieldDescriptor* f, int) {                     \
             benchmark::DoNotOptimize(R()->Get##NAME(m, f));                   \
           });                                                                 \
  Register("BM_Generated_Get" #KIND, FIELD, Nothing(),                         \
           [](FullAll& m, const FieldDescriptor*, int) {                       \
             benchmark::DoNotOptimize(m._impl_.MEMBER);                        \
           });                                                                 \
  Register("BM_Reflection_Set" #KIND, FIELD, Nothing(),                        \
           [](FullAll& m, const FieldDescriptor* f, int i) {                   \
             R()->Set##NAME(&m, f, static_cast<TYPE>(VALUE));                  \
           });                                                                 \
  Register("BM_Generated_Set" #KIND, FIELD, Nothing(),                         \
           [](FullAll& m, const FieldDescriptor*, int i) {                     \
             SetBit(m, BIT);                                                   \
             m._impl_.MEMBER = static_cast<TYPE>(VALUE);                       \
           });                                                                 \
  Register("BM_Reflection_GetRepeated" #KIND, RFIELD, Filled(),                \
           [](FullAll& m, const FieldDescriptor* f, int i) {                   \
             benchmark::DoNotOptimize(                                         \
                 R()->GetRepeated##NAME(m, f, i & (kElements - 1)));           \
           });                                                                 \
  Register("BM_Generated_GetRepeated" #KIND, RFIELD, Filled(),                 \
           [](FullAll& m, const FieldDescriptor*, int i) {                     \
             benchmark::DoNotOptimize(                                         \
                 m._impl_.RMEMBER.Get(i & (kElements - 1)));                   \
           });                                                                 \
  Register("BM_Reflection_SetRepeated" #KIND, RFIELD, Filled(),                \
           [](FullAll& m, const FieldDescriptor* f, int i) {                   \
             R()->SetRepeated##NAME(&m, f, i & (kElements - 1),                \
                                    static_cast<TYPE>(VALUE));                 \
           });                                                                 \
  Register("BM_Generated_SetRepeated" #KIND, RFIELD, Filled(),                 \
           [](FullAll& m, const FieldDescriptor*, int i) {                     \
             m._impl_.RMEMBER.Set(i & (kElements - 1),                         \
                                  static_cast<TYPE>(VALUE));                   \
           });                                                                 \
  Register("BM_Reflection_Add" #KIND, RFIELD, Nothing(),                       \
           [](FullAll& m, const FieldDescriptor* f, int i) {                   \
             if ((i & (kElements - 1)) == 0) m.Clear();                        \
             R()->Add##NAME(&m, f, static_cast<TYPE>(VALUE));                  \
           });                                                                 \
  Register("BM_Generated_Add" #KIND, RFIELD, Nothing(),                        \
           [](FullAll& m, const FieldDescriptor*, int i) {                     \
             if ((i & (kElements - 1)) == 0) m.Clear();                        \
             SetBit(m, RBIT);                                                  \
             m._impl_.RMEMBER.Add(static_cast<TYPE>(VALUE));                   \
           });

void RegisterAll() {
  KESTRIUM_SCALAR_BENCHES(Int32, Int32, int32_t, "id", id_, 0x1u, "r_i32",
                          r_i32_, 1u << 12, i)
  KESTRIUM_SCALAR_BENCHES(Int64, Int64, int64_t, "i64", i64_, 0x2u, "r_i64",
                          r_i64_, 1u << 13, i)
  KESTRIUM_SCALAR_BENCHES(UInt32, UInt32, uint32_t, "u32", u32_, 0x4u, "r_u32",
                          r_u32_, 1u << 14, i)
  KESTRIUM_SCALAR_BENCHES(UInt64, UInt64, uint64_t, "u64", u64_, 0x8u, "r_u64",
                          r_u64_, 1u << 15, i)
  KESTRIUM_SCALAR_BENCHES(Float, Float, float, "flt", flt_, 0x10u, "r_flt",
                          r_flt_, 1u << 16, i)
  KESTRIUM_SCALAR_BENCHES(Double, Double, double, "dbl", dbl_, 0x20u, "r_dbl",
                          r_dbl_, 1u << 17, i)
  KESTRIUM_SCALAR_BENCHES(Bool, Bool, bool, "flag", flag_, 0x40u, "r_bool",
                          r_bool_, 1u << 18, i & 1)
  // Enums by number; FullColor is closed, so the values stay within 0..2 and
  // reflection checks each against the enum.
  KESTRIUM_SCALAR_BENCHES(Enum, EnumValue, int, "color", color_, 0x400u,
                          "r_color", r_color_, 1u << 20, i % 3)
#undef KESTRIUM_SCALAR_BENCHES

  // ---- Strings (8 bytes) ----------------------------------------------------
  Register("BM_Reflection_GetString", "str", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int) {
             benchmark::DoNotOptimize(R()->GetStringView(m, f));
           });
  Register("BM_Generated_GetString", "str", Nothing(),
           [](FullAll& m, const FieldDescriptor*, int) {
             benchmark::DoNotOptimize(m._impl_.str_.Get().data());
           });
  Register("BM_Reflection_SetString", "str", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int) {
             R()->SetString(&m, f, kValue);
           });
  Register("BM_Generated_SetString", "str", Nothing(),
           [](FullAll& m, const FieldDescriptor*, int) {
             SetBit(m, 0x100u);
             m._impl_.str_.Set(kValue, m.GetArena());
           });
  Register("BM_Reflection_GetRepeatedString", "r_str", Filled(),
           [](FullAll& m, const FieldDescriptor* f, int i) {
             benchmark::DoNotOptimize(
                 R()->GetRepeatedStringView(m, f, i & (kElements - 1)));
           });
  Register("BM_Generated_GetRepeatedString", "r_str", Filled(),
           [](FullAll& m, const FieldDescriptor*, int i) {
             benchmark::DoNotOptimize(
                 m._impl_.r_str_.Get(i & (kElements - 1)).data());
           });
  Register("BM_Reflection_SetRepeatedString", "r_str", Filled(),
           [](FullAll& m, const FieldDescriptor* f, int i) {
             R()->SetRepeatedString(&m, f, i & (kElements - 1), kValue);
           });
  Register("BM_Generated_SetRepeatedString", "r_str", Filled(),
           [](FullAll& m, const FieldDescriptor*, int i) {
             *m._impl_.r_str_.Mutable(i & (kElements - 1)) = kValue;
           });
  Register("BM_Reflection_AddString", "r_str", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int i) {
             if ((i & (kElements - 1)) == 0) m.Clear();
             R()->AddString(&m, f, kValue);
           });
  Register("BM_Generated_AddString", "r_str", Nothing(),
           [](FullAll& m, const FieldDescriptor*, int i) {
             if ((i & (kElements - 1)) == 0) m.Clear();
             SetBit(m, 1u << 19);
             *m._impl_.r_str_.Add() = kValue;
           });

  // ---- Messages ------------------------------------------------------------
  Register("BM_Reflection_GetMessage", "child",
           [](FullAll& m, const FieldDescriptor*) { m.mutable_child(); },
           [](FullAll& m, const FieldDescriptor* f, int) {
             benchmark::DoNotOptimize(&R()->GetMessage(m, f));
           });
  Register("BM_Generated_GetMessage", "child",
           [](FullAll& m, const FieldDescriptor*) { m.mutable_child(); },
           [](FullAll& m, const FieldDescriptor*, int) {
             benchmark::DoNotOptimize(&m.child());
           });
  Register("BM_Reflection_MutableMessage", "child", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int) {
             benchmark::DoNotOptimize(R()->MutableMessage(&m, f));
           });
  Register("BM_Generated_MutableMessage", "child", Nothing(),
           [](FullAll& m, const FieldDescriptor*, int) {
             benchmark::DoNotOptimize(m.mutable_child());
           });
  Register("BM_Reflection_GetRepeatedMessage", "r_child", Filled(),
           [](FullAll& m, const FieldDescriptor* f, int i) {
             benchmark::DoNotOptimize(
                 &R()->GetRepeatedMessage(m, f, i & (kElements - 1)));
           });
  Register("BM_Generated_GetRepeatedMessage", "r_child", Filled(),
           [](FullAll& m, const FieldDescriptor*, int i) {
             benchmark::DoNotOptimize(
                 &m._impl_.r_child_.Get(i & (kElements - 1)));
           });
  // Adds reuse the cleared elements after the first round, as a generated
  // add does.
  Register("BM_Reflection_AddMessage", "r_child", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int i) {
             if ((i & (kElements - 1)) == 0) m.Clear();
             benchmark::DoNotOptimize(R()->AddMessage(&m, f));
           });
  Register("BM_Generated_AddMessage", "r_child", Nothing(),
           [](FullAll& m, const FieldDescriptor*, int i) {
             if ((i & (kElements - 1)) == 0) m.Clear();
             SetBit(m, 1u << 21);
             // The field is held untyped (RepeatedPtrField<Message>); this
             // is the add a typed field inlines.
             benchmark::DoNotOptimize(::orvane::kestrium::internal::AddMessage(
                 reinterpret_cast<
                     ::orvane::kestrium::internal::RepeatedPtrFieldBase*>(
                     &m._impl_.r_child_),
                 FullChild::default_instance().GetClassData()));
           });

  // ---- Oneof members ---------------------------------------------------------
  Register("BM_Reflection_SetOneofInt32", "o_int", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int i) {
             R()->SetInt32(&m, f, i);
           });
  Register("BM_Generated_SetOneofInt32", "o_int", Nothing(),
           [](FullAll& m, const FieldDescriptor*, int i) {
             if (m._impl_._oneof_case_[0] != FullAll::kOInt) {
               m.Clear();  // clears the oneof (not reached after the first)
               m._impl_._oneof_case_[0] = FullAll::kOInt;
             }
             m._impl_.choice_.o_int_ = i;
           });
  Register("BM_Reflection_GetOneofInt32", "o_int",
           [](FullAll& m, const FieldDescriptor* f) { R()->SetInt32(&m, f, 1); },
           [](FullAll& m, const FieldDescriptor* f, int) {
             benchmark::DoNotOptimize(R()->GetInt32(m, f));
           });
  Register("BM_Generated_GetOneofInt32", "o_int",
           [](FullAll& m, const FieldDescriptor* f) { R()->SetInt32(&m, f, 1); },
           [](FullAll& m, const FieldDescriptor*, int) {
             benchmark::DoNotOptimize(m._impl_._oneof_case_[0] ==
                                              FullAll::kOInt
                                          ? m._impl_.choice_.o_int_
                                          : 0);
           });
  Register("BM_Reflection_SetOneofString", "o_str", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int) {
             R()->SetString(&m, f, kValue);
           });
  Register("BM_Generated_SetOneofString", "o_str", Nothing(),
           [](FullAll& m, const FieldDescriptor*, int) {
             if (m._impl_._oneof_case_[0] != FullAll::kOStr) {
               m.Clear();  // clears the oneof (not reached after the first)
               m._impl_._oneof_case_[0] = FullAll::kOStr;
               m._impl_.choice_.o_str_.InitDefault();
             }
             m._impl_.choice_.o_str_.Set(kValue, m.GetArena());
           });
  Register("BM_Reflection_MutableOneofMessage", "o_child", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int) {
             benchmark::DoNotOptimize(R()->MutableMessage(&m, f));
           });
  // Switching members each time: clears the set member and makes the new
  // one, the dearest oneof path.
  Register("BM_Reflection_SwitchOneofInt32String", "o_int", Nothing(),
           [](FullAll& m, const FieldDescriptor* f, int i) {
             static const FieldDescriptor* o_str = F("o_str");
             if (i & 1) {
               R()->SetInt32(&m, f, i);
             } else {
               R()->SetString(&m, o_str, kValue);
             }
           });
}

const bool kRegistered = (RegisterAll(), true);

}  // namespace
