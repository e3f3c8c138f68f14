// Portability macros used throughout kestrium and by generated code.
//
// Everything here is a plain macro with the `KESTRIUM_` prefix, so the header
// can be included anywhere (including from generated code, through
// "orvane/kestrium/port_def.inc") without leaking short names.
//
//   KESTRIUM_EXPORT            marks a symbol as part of a shared library's
//                              interface (the libraries build with hidden
//                              default visibility).
//   KESTRIUM_CONSTINIT         requires constant initialisation of a global.
//   KESTRIUM_NOINLINE / KESTRIUM_ALWAYS_INLINE / KESTRIUM_NDEBUG_INLINE
//   KESTRIUM_PREDICT_TRUE(x) / KESTRIUM_PREDICT_FALSE(x)   branch hints.
//   KESTRIUM_MUSTTAIL          guaranteed tail call where the compiler has it
//                              (KESTRIUM_HAVE_MUSTTAIL is then defined).
//   KESTRIUM_FIELD_OFFSET(T, F) byte offset of a member, usable on non-standard
//                              layout types.
//   KESTRIUM_ASAN / KESTRIUM_TSAN / KESTRIUM_MSAN  defined under sanitizers.

#ifndef ORVANE_KESTRIUM_STUBS_PORT_H_
#define ORVANE_KESTRIUM_STUBS_PORT_H_

#include <cstddef>
#include <cstdint>

// ============================================================================
// Symbol visibility
// ============================================================================

#if defined(_WIN32)
#define KESTRIUM_EXPORT
#else
#define KESTRIUM_EXPORT __attribute__((visibility("default")))
#endif

// ============================================================================
// Attributes
// ============================================================================

#if defined(__cpp_constinit) && __cpp_constinit >= 201907L
#define KESTRIUM_CONSTINIT constinit
#elif defined(__clang__)
#define KESTRIUM_CONSTINIT __attribute__((require_constant_initialization))
#elif defined(__GNUC__) && __GNUC__ >= 10
#define KESTRIUM_CONSTINIT __constinit
#else
#define KESTRIUM_CONSTINIT
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KESTRIUM_NOINLINE __attribute__((noinline))
#define KESTRIUM_ALWAYS_INLINE inline __attribute__((always_inline))
#define KESTRIUM_PREDICT_TRUE(x) (__builtin_expect(false || (x), true))
#define KESTRIUM_PREDICT_FALSE(x) (__builtin_expect(false || (x), false))
#define KESTRIUM_ATTRIBUTE_WEAK __attribute__((weak))
#define KESTRIUM_COLD __attribute__((cold))
#define KESTRIUM_RESTRICT __restrict__
#else
#define KESTRIUM_NOINLINE
#define KESTRIUM_ALWAYS_INLINE inline
#define KESTRIUM_PREDICT_TRUE(x) (x)
#define KESTRIUM_PREDICT_FALSE(x) (x)
#define KESTRIUM_ATTRIBUTE_WEAK
#define KESTRIUM_COLD
#define KESTRIUM_RESTRICT
#endif

// Inline in optimised builds only, so debug builds keep frames to step into.
#ifdef NDEBUG
#define KESTRIUM_NDEBUG_INLINE KESTRIUM_ALWAYS_INLINE
#else
#define KESTRIUM_NDEBUG_INLINE inline
#endif

#define KESTRIUM_NODISCARD [[nodiscard]]
#define KESTRIUM_UNUSED [[maybe_unused]]

// Nullability annotations printed into generated declarations.
#define KESTRIUM_NULLABLE
#define KESTRIUM_NONNULL

// Placement of static initialisers; nothing to do on ELF targets.
#define KESTRIUM_PRAGMA_INIT_SEG

// ============================================================================
// Tail calls
// ============================================================================

// Guaranteed tail calls keep the table-driven parser's stack flat. GCC 12 has
// no such attribute, and 32-bit ARM cannot always honour it, so the parser
// must also be correct (merely deeper) without it.
#if defined(__clang__) && defined(__has_cpp_attribute) && !defined(__arm__)
#if __has_cpp_attribute(clang::musttail)
#define KESTRIUM_HAVE_MUSTTAIL 1
#define KESTRIUM_MUSTTAIL [[clang::musttail]]
#endif
#endif
#ifndef KESTRIUM_MUSTTAIL
#define KESTRIUM_MUSTTAIL
#endif

// ============================================================================
// Layout
// ============================================================================

// offsetof() is only specified for standard-layout types; generated message
// classes are not, but every compiler we support computes it correctly. The
// result is a constant expression, so it can fill constant parse tables.
// GCC's -Winvalid-offsetof warning is switched off around generated code by
// "orvane/kestrium/port_def.inc".
#define KESTRIUM_FIELD_OFFSET(TYPE, FIELD) \
  static_cast<::uint32_t>(__builtin_offsetof(TYPE, FIELD))

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KESTRIUM_LITTLE_ENDIAN 1
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define KESTRIUM_BIG_ENDIAN 1
#else
#error "unknown byte order"
#endif

// ============================================================================
// Sanitizers
// ============================================================================

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIUM_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KESTRIUM_TSAN 1
#endif
#if __has_feature(memory_sanitizer)
#define KESTRIUM_MSAN 1
#endif
#endif
#if !defined(KESTRIUM_ASAN) && defined(__SANITIZE_ADDRESS__)
#define KESTRIUM_ASAN 1
#endif
#if !defined(KESTRIUM_TSAN) && defined(__SANITIZE_THREAD__)
#define KESTRIUM_TSAN 1
#endif

#endif  // ORVANE_KESTRIUM_STUBS_PORT_H_
