// Out-of-line parts of the wire format helpers: tagged writers, repeated
// sizes, skippers and the UTF-8 check.

#include "orvane/kestrium/wire_format_lite.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/utf8_validity_internal.h"

namespace orvane {
namespace kestrium {
namespace internal {

using io::CodedInputStream;
using io::CodedOutputStream;

// ============================================================================
// Tagged writers

void WireFormatLite::WriteInt32(int field_number, int32_t value,
                                CodedOutputStream* output) {
  // The tag goes first because a reader learns the payload's wire type from it. For field 1 the
  // tag is (1 << 3) | 0 = 8, a single byte.
  WriteTag(field_number, kVarint, output);
  // The value is sign-extended to 64 bits, so -1 takes ten bytes, as the size overloads count it.
  // Size and writer must stay in step, since lengths are computed before the bytes are written.
  WriteInt32NoTag(value, output);
}
void WireFormatLite::WriteInt64(int field_number, int64_t value,
                                CodedOutputStream* output) {
  WriteTag(field_number, kVarint, output);
  WriteInt64NoTag(value, output);
}
void WireFormatLite::WriteUInt32(int field_number, uint32_t value,
                                 CodedOutputStream* output) {
  WriteTag(field_number, kVarint, output);
  WriteUInt32NoTag(value, output);
}
void WireFormatLite::WriteUInt64(int field_number, uint64_t value,
                                 CodedOutputStream* output) {
  WriteTag(field_number, kVarint, output);
  WriteUInt64NoTag(value, output);
}
void WireFormatLite::WriteSInt32(int field_number, int32_t value,
                                 CodedOutputStream* output) {
  WriteTag(field_number, kVarint, output);
  // Zigzag keeps small negative values short: for -1, 0xFFFFFFFE ^ 0xFFFFFFFF gives 1, which is
  // one byte instead of ten.
  WriteSInt32NoTag(value, output);
}
void WireFormatLite::WriteSInt64(int field_number, int64_t value,
                                 CodedOutputStream* output) {
  WriteTag(field_number, kVarint, output);
  WriteSInt64NoTag(value, output);
}
void WireFormatLite::WriteFixed32(int field_number, uint32_t value,
                                  CodedOutputStream* output) {
  WriteTag(field_number, kFixed32, output);
  WriteFixed32NoTag(value, output);
}
void WireFormatLite::WriteFixed64(int field_number, uint64_t value,
                                  CodedOutputStream* output) {
  WriteTag(field_number, kFixed64, output);
  WriteFixed64NoTag(value, output);
}
void WireFormatLite::WriteSFixed32(int field_number, int32_t value,
                                   CodedOutputStream* output) {
  WriteTag(field_number, kFixed32, output);
  WriteSFixed32NoTag(value, output);
}
void WireFormatLite::WriteSFixed64(int field_number, int64_t value,
                                   CodedOutputStream* output) {
  WriteTag(field_number, kFixed64, output);
  WriteSFixed64NoTag(value, output);
}
void WireFormatLite::WriteFloat(int field_number, float value,
                                CodedOutputStream* output) {
  WriteTag(field_number, kFixed32, output);
  // The float's bit pattern is written, not a converted number: 1.0f is 0x3F800000 and goes out as
  // 00 00 80 3F.
  WriteFloatNoTag(value, output);
}
void WireFormatLite::WriteDouble(int field_number, double value,
                                 CodedOutputStream* output) {
  WriteTag(field_number, kFixed64, output);
  WriteDoubleNoTag(value, output);
}
void WireFormatLite::WriteBool(int field_number, bool value,
                               CodedOutputStream* output) {
  WriteTag(field_number, kVarint, output);
  WriteBoolNoTag(value, output);
}
void WireFormatLite::WriteEnum(int field_number, int value,
                               CodedOutputStream* output) {
  WriteTag(field_number, kVarint, output);
  // Enums share the sign-extended int32 encoding, so a negative enumerator also takes ten bytes.
  WriteEnumNoTag(value, output);
}

void WireFormatLite::WriteString(int field_number, absl::string_view value,
                                 CodedOutputStream* output) {
  WriteTag(field_number, kLengthDelimited, output);
  // The limit makes the narrowing to uint32_t below lossless and keeps the length within what
  // ReadVarintSizeAsInt accepts on the reading side.
  KESTRIUM_CHECK(value.size() <= kInt32MaxSize);
  output->WriteVarint32(static_cast<uint32_t>(value.size()));
  output->WriteString(value);
}
void WireFormatLite::WriteBytes(int field_number, absl::string_view value,
                                CodedOutputStream* output) {
  // Strings and bytes have the same encoding. Neither path checks UTF-8; that is a separate call
  // to VerifyUtf8String.
  WriteString(field_number, value, output);
}
void WireFormatLite::WriteStringMaybeAliased(int field_number,
                                             absl::string_view value,
                                             CodedOutputStream* output) {
  WriteTag(field_number, kLengthDelimited, output);
  KESTRIUM_CHECK(value.size() <= kInt32MaxSize);
  output->WriteVarint32(static_cast<uint32_t>(value.size()));
  // The cast to int loses nothing because the size was checked above. Only the body may be
  // aliased; the tag and length are written into the stream itself.
  output->WriteRawMaybeAliased(value.data(), static_cast<int>(value.size()));
}
void WireFormatLite::WriteBytesMaybeAliased(int field_number,
                                            absl::string_view value,
                                            CodedOutputStream* output) {
  WriteStringMaybeAliased(field_number, value, output);
}

// ============================================================================
// Packed fixed-width payloads

namespace {

// Writes the elements back to back with no tag or length, so the caller must have written both
// already. T must be 4 or 8 bytes wide, because the big-endian branch treats every size other than
// 4 as 8.
template <typename T>
void WriteFixedArray(const T* a, int n, CodedOutputStream* output) {
#if defined(KESTRIUM_LITTLE_ENDIAN)
  // In-memory order equals wire order here, so one copy covers the whole array. The byte count
  // must fit in an int: at most 536870911 elements of 4 bytes or 268435455 of 8.
  output->WriteRaw(a, static_cast<int>(static_cast<size_t>(n) * sizeof(T)));
#else
  for (int i = 0; i < n; ++i) {
    if constexpr (sizeof(T) == 4) {
      uint32_t bits;
      // memcpy reads the bits of a float, double or signed integer without breaking the aliasing
      // rules and without converting the value.
      std::memcpy(&bits, &a[i], sizeof(bits));
      output->WriteLittleEndian32(bits);
    } else {
      uint64_t bits;
      std::memcpy(&bits, &a[i], sizeof(bits));
      output->WriteLittleEndian64(bits);
    }
  }
#endif
}

}  // namespace

void WireFormatLite::WriteFloatArray(const float* a, int n,
                                     CodedOutputStream* output) {
  WriteFixedArray(a, n, output);
}
void WireFormatLite::WriteDoubleArray(const double* a, int n,
                                      CodedOutputStream* output) {
  WriteFixedArray(a, n, output);
}
void WireFormatLite::WriteFixed32Array(const uint32_t* a, int n,
                                       CodedOutputStream* output) {
  WriteFixedArray(a, n, output);
}
void WireFormatLite::WriteFixed64Array(const uint64_t* a, int n,
                                       CodedOutputStream* output) {
  WriteFixedArray(a, n, output);
}
void WireFormatLite::WriteSFixed32Array(const int32_t* a, int n,
                                        CodedOutputStream* output) {
  WriteFixedArray(a, n, output);
}
void WireFormatLite::WriteSFixed64Array(const int64_t* a, int n,
                                        CodedOutputStream* output) {
  WriteFixedArray(a, n, output);
}
void WireFormatLite::WriteBoolArray(const bool* a, int n,
                                    CodedOutputStream* output) {
  // A bool is one byte holding 0 or 1: its varint encoding.
  static_assert(sizeof(bool) == 1, "bool must be one byte");
  output->WriteRaw(a, n);
}

// ============================================================================
// Repeated sizes

namespace {

#if defined(__SSE2__) || defined(__ARM_NEON)
// With vector units the sizes of a run of 32-bit values are summed from
// comparisons, which the compiler turns into vector code that handles
// several values per instruction; a bit scan per value is much slower
// there (on some processors it issues only every few cycles). The sum of
// each block fits in 32 bits (4096 values of at most 10 bytes).
constexpr size_t kSizeBlock = 4096;

// The varint size of an unsigned 32-bit value.
inline uint32_t CompareSize32(uint32_t v) {
  // Each threshold is the largest value that fits in 1, 2, 3 or 4 groups of 7 bits, and each one
  // exceeded adds a byte. For 300 only the first comparison is true, giving 2; for 0xFFFFFFFF all
  // four are, giving 5.
  return 1 + static_cast<uint32_t>(v > 0x7F) +
         static_cast<uint32_t>(v > 0x3FFF) +
         static_cast<uint32_t>(v > 0x1FFFFF) +
         static_cast<uint32_t>(v > 0xFFFFFFF);
}

// Adds up size_of over the span in blocks, keeping a 32-bit sum inside a block and a size_t total
// across blocks. size_of should stay free of branches and calls that cannot be inlined, or the
// loop no longer vectorizes.
template <typename T, typename SizeOf>
size_t SumSizes(absl::Span<const T> values, SizeOf size_of) {
  size_t out = 0;
  const T* p = values.data();
  size_t n = values.size();
  while (n != 0) {
    // The last block may be shorter: 5000 values run as 4096 and then 904. An empty span never
    // enters the loop, so its data pointer is not read.
    const size_t block = n < kSizeBlock ? n : kSizeBlock;
    // A 32-bit sum matches the width of the elements, so more of them fit in a vector register
    // than with size_t. At most it reaches 4096 * 10 = 40960.
    uint32_t sum = 0;
    for (size_t i = 0; i < block; ++i) sum += size_of(p[i]);
    out += sum;
    p += block;
    n -= block;
  }
  return out;
}

// Negative values are written sign-extended in 10 bytes; the comparisons
// of a negative value as signed are all false, so it adds 9 to the 1.
inline uint32_t CompareSizeSignExtended32(int32_t v) {
  // 300 gives 1 + 1 = 2 and -1 gives 1 + 9 = 10. The comparisons must stay signed: as unsigned, a
  // negative value would also pass all four thresholds and count 14.
  return 1 + static_cast<uint32_t>(v > 0x7F) +
         static_cast<uint32_t>(v > 0x3FFF) +
         static_cast<uint32_t>(v > 0x1FFFFF) +
         static_cast<uint32_t>(v > 0xFFFFFFF) + 9 * static_cast<uint32_t>(v < 0);
}
#endif

}  // namespace

size_t WireFormatLite::Int32Size(absl::Span<const int32_t> values) {
#if defined(__SSE2__) || defined(__ARM_NEON)
  // Both branches must give the same total, since a packed field's length prefix comes from it.
  return SumSizes(values, CompareSizeSignExtended32);
#else
  size_t out = 0;
  for (int32_t v : values) out += Int32Size(v);
  return out;
#endif
}
size_t WireFormatLite::Int64Size(absl::Span<const int64_t> values) {
  size_t out = 0;
  // The scalar overload is chosen by argument type. The cast to unsigned inside it makes any
  // negative value count as ten bytes.
  for (int64_t v : values) out += Int64Size(v);
  return out;
}
size_t WireFormatLite::UInt32Size(absl::Span<const uint32_t> values) {
#if defined(__SSE2__) || defined(__ARM_NEON)
  return SumSizes(values, CompareSize32);
#else
  size_t out = 0;
  for (uint32_t v : values) out += UInt32Size(v);
  return out;
#endif
}
size_t WireFormatLite::UInt64Size(absl::Span<const uint64_t> values) {
  size_t out = 0;
  for (uint64_t v : values) out += UInt64Size(v);
  return out;
}
size_t WireFormatLite::SInt32Size(absl::Span<const int32_t> values) {
#if defined(__SSE2__) || defined(__ARM_NEON)
  // Zigzag comes before the comparison, so no element exceeds 5 bytes. For example, -65 becomes
  // 129, which is above 0x7F and takes 2 bytes.
  return SumSizes(values,
                  [](int32_t v) { return CompareSize32(ZigZagEncode32(v)); });
#else
  size_t out = 0;
  for (int32_t v : values) out += SInt32Size(v);
  return out;
#endif
}
size_t WireFormatLite::SInt64Size(absl::Span<const int64_t> values) {
  size_t out = 0;
  for (int64_t v : values) out += SInt64Size(v);
  return out;
}
size_t WireFormatLite::EnumSize(absl::Span<const int> values) {
#if defined(__SSE2__) || defined(__ARM_NEON)
  static_assert(sizeof(int) == sizeof(int32_t), "enums are 32-bit");
  return SumSizes(values, [](int v) {
    return CompareSizeSignExtended32(static_cast<int32_t>(v));
  });
#else
  size_t out = 0;
  for (int v : values) out += EnumSize(v);
  return out;
#endif
}

// ============================================================================
// Skipping

bool WireFormatLite::SkipField(CodedInputStream* input, uint32_t tag) {
  // Tag 26 splits into field number 26 >> 3 = 3 and wire type 26 & 7 = 2, length-delimited.
  const int field_number = GetTagFieldNumber(tag);
  if (field_number == 0) return false;
  switch (GetTagWireType(tag)) {
    case kVarint: {
      uint64_t value;
      // The value is decoded only to move past it; a truncated or malformed varint makes the read,
      // and so the skip, fail.
      return input->ReadVarint64(&value);
    }
    case kFixed64: {
      uint64_t value;
      return input->ReadLittleEndian64(&value);
    }
    case kLengthDelimited: {
      int length;
      // The order matters: length is set only by a successful read, so Skip must not run before
      // it.
      return input->ReadVarintSizeAsInt(&length) && input->Skip(length);
    }
    case kStartGroup: {
      if (!input->IncrementRecursionDepth()) {
        // The depth is lowered on the refusal path too, so each IncrementRecursionDepth call is
        // paired with one decrement whatever it returned.
        input->DecrementRecursionDepth();
        return false;
      }
      // SkipMessage calls back into SkipField, so nested groups recurse on the call stack; the
      // depth budget is what bounds this.
      const bool skipped = SkipMessage(input);
      input->DecrementRecursionDepth();
      // SkipMessage also returns true at the end of input and at any end-group tag, so this check
      // is what rejects truncated and mismatched groups. A group of field 3 opens with tag 27 and
      // must close with 28; a closing 36, which belongs to field 4, fails.
      return skipped &&
             input->LastTagEquals(MakeTag(field_number, kEndGroup));
    }
    case kFixed32: {
      uint32_t value;
      return input->ReadLittleEndian32(&value);
    }
    // SkipMessage handles end-group tags itself, so one arriving here was passed in directly and
    // has no open group to close.
    case kEndGroup:
    default:
      return false;
  }
}

bool WireFormatLite::SkipMessage(CodedInputStream* input) {
  while (true) {
    const uint32_t tag = input->ReadTag();
    if (tag == 0) return true;  // end of input or of a limit
    // The end tag is already consumed and its field number is not compared here. A caller that
    // opened a group must check it with LastTagEquals.
    if (GetTagWireType(tag) == kEndGroup) return true;
    if (!SkipField(input, tag)) return false;
  }
}

namespace {

// Copies `length` bytes from `input` to `output` buffer by buffer, without
// an intermediate string.
bool CopyBytes(CodedInputStream* input, int length, CodedOutputStream* output) {
  while (length > 0) {
    const void* data;
    int size;
    // Input ended before the field did. Bytes from earlier buffers have already been written to
    // the output.
    if (!input->GetDirectBufferPointer(&data, &size)) return false;
    // A buffer can reach past this field, so the copy is capped: with 100 bytes available and 30
    // left, only 30 are taken.
    const int n = std::min(size, length);
    output->WriteRaw(data, n);
    // Looking at the buffer does not consume it, so the input has to be advanced by what was
    // copied, or the next round would copy the same bytes again.
    input->Skip(n);
    length -= n;
  }
  return true;
}

}  // namespace

bool WireFormatLite::SkipField(CodedInputStream* input, uint32_t tag,
                               CodedOutputStream* output) {
  const int field_number = GetTagFieldNumber(tag);
  if (field_number == 0) return false;
  switch (GetTagWireType(tag)) {
    case kVarint: {
      uint64_t value;
      // Reading before writing means a field with a bad payload leaves nothing of itself in the
      // output. The fixed-width cases follow the same order.
      if (!input->ReadVarint64(&value)) return false;
      output->WriteVarint32(tag);
      output->WriteVarint64(value);
      return true;
    }
    case kFixed64: {
      uint64_t value;
      if (!input->ReadLittleEndian64(&value)) return false;
      output->WriteVarint32(tag);
      output->WriteLittleEndian64(value);
      return true;
    }
    case kLengthDelimited: {
      int length;
      if (!input->ReadVarintSizeAsInt(&length)) return false;
      output->WriteVarint32(tag);
      output->WriteVarint32(static_cast<uint32_t>(length));
      // The tag and length are already out by now, so a false result can leave an incomplete
      // record at the end of the output.
      return CopyBytes(input, length, output);
    }
    case kStartGroup: {
      // The start tag must precede the nested fields that SkipMessage copies. It is also written
      // when the depth budget then refuses the group.
      output->WriteVarint32(tag);
      if (!input->IncrementRecursionDepth()) {
        input->DecrementRecursionDepth();
        return false;
      }
      // The end tag is copied by SkipMessage.
      const bool skipped = SkipMessage(input, output);
      input->DecrementRecursionDepth();
      // The end tag has been copied before this comparison, so a mismatched one is in the output
      // even though the call fails.
      return skipped &&
             input->LastTagEquals(MakeTag(field_number, kEndGroup));
    }
    case kFixed32: {
      uint32_t value;
      if (!input->ReadLittleEndian32(&value)) return false;
      output->WriteVarint32(tag);
      output->WriteLittleEndian32(value);
      return true;
    }
    case kEndGroup:
    default:
      return false;
  }
}

bool WireFormatLite::SkipMessage(CodedInputStream* input,
                                 CodedOutputStream* output) {
  while (true) {
    const uint32_t tag = input->ReadTag();
    // A 0 tag marks the end and is not a field, so it is not copied.
    if (tag == 0) return true;
    if (GetTagWireType(tag) == kEndGroup) {
      output->WriteVarint32(tag);
      return true;
    }
    if (!SkipField(input, tag, output)) return false;
  }
}

bool FieldSkipper::SkipField(CodedInputStream* input, uint32_t tag) {
  return WireFormatLite::SkipField(input, tag);
}
bool FieldSkipper::SkipMessage(CodedInputStream* input) {
  return WireFormatLite::SkipMessage(input);
}
void FieldSkipper::SkipUnknownEnum(int /*field_number*/, int /*value*/) {}

bool CodedOutputStreamFieldSkipper::SkipField(CodedInputStream* input,
                                              uint32_t tag) {
  // The third argument selects the copying overload. The stream is dereferenced there, so it must
  // be non-null and outlive this skipper.
  return WireFormatLite::SkipField(input, tag, unknown_fields_);
}
bool CodedOutputStreamFieldSkipper::SkipMessage(CodedInputStream* input) {
  return WireFormatLite::SkipMessage(input, unknown_fields_);
}
void CodedOutputStreamFieldSkipper::SkipUnknownEnum(int field_number,
                                                    int value) {
  // Rebuilds the field from its parts, since the parser has already consumed the original bytes.
  // Field 5 with value 2 becomes tag 40 followed by 2.
  unknown_fields_->WriteVarint32(
      WireFormatLite::MakeTag(field_number, WireFormatLite::kVarint));
  // Widening through int64_t first carries the sign, so -1 is stored in the same ten bytes
  // WriteEnum would produce; a direct cast from uint32_t would not.
  unknown_fields_->WriteVarint64(
      static_cast<uint64_t>(static_cast<int64_t>(value)));
}

// ============================================================================
// UTF-8

namespace {

// Lines a burst of bad strings may log before the rate limit applies, and
// the interval between lines after that.
constexpr int kUtf8ErrorBurst = 64;
constexpr double kUtf8ErrorIntervalSeconds = 10.0;

// Both limiters are shared by all messages and fields, so one noisy field uses up the allowance of
// the others.
LogRateLimiter utf8_error_burst;
LogRateLimiter utf8_error_interval;

}  // namespace

void PrintUtf8ErrorLog(absl::string_view message_name,
                       absl::string_view field_name, const char* operation) {
  // The && means the interval limiter is consulted only once the burst is spent. The line is
  // dropped only when both limiters refuse.
  if (!utf8_error_burst.FirstN(kUtf8ErrorBurst) &&
      !utf8_error_interval.EveryNSeconds(kUtf8ErrorIntervalSeconds)) {
    return;
  }
  std::string quoted;
  // The result is " 'Msg.field'", " 'field'" without a message name, or nothing. A message name
  // without a field name is left out.
  if (!field_name.empty()) {
    quoted = " '";
    if (!message_name.empty()) {
      quoted.append(message_name.data(), message_name.size());
      quoted += '.';
    }
    quoted.append(field_name.data(), field_name.size());
    quoted += '\'';
  }
  KESTRIUM_LOG(ERROR) << "String field" << quoted
                      << " contains invalid UTF-8 data when " << operation
                      << " a kestrium. Use the 'bytes' type if you intend to "
                         "send raw bytes. ";
}

bool WireFormatLite::VerifyUtf8String(const char* data, int size,
                                      Operation op,
                                      absl::string_view field_name) {
  // A negative size is rejected before the cast, which would otherwise turn it into a huge length.
  if (KESTRIUM_PREDICT_TRUE(
          size >= 0 && IsValidUtf8(data, static_cast<size_t>(size)))) {
    return true;
  }
  // No message name is known here, so the line shows at most the field name. The result is false
  // whether or not the line was rate-limited away.
  PrintUtf8ErrorLog(absl::string_view(), field_name,
                    op == kParsing ? "parsing" : "serializing");
  return false;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
