// Differential fuzzing of the parse context: the input (after one control
// byte) is parsed as a sequence of unknown fields from a flat array and
// from a stream of small buffers, kept and skipped; all four parses must
// agree, a kept parse must re-encode to input that parses back to itself,
// and the full runtime's unknown-field set must agree with the lite bytes.
// The same bytes, taken as one length-prefixed value, are also checked as
// UTF-8, read as a cord and decoded as a packed varint payload, flat and
// chunked alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"

namespace {

using orvane::kestrium::UnknownFieldSet;
using orvane::kestrium::internal::ParseContext;
using orvane::kestrium::internal::UnknownGroupLiteParse;

struct Result {
  bool ok;
  std::string kept;
};

Result ParseFlat(absl::string_view data, bool keep) {
  Result r{false, ""};
  const char* ptr;
  ParseContext ctx(100, false, &ptr, data);
  ptr = UnknownGroupLiteParse(keep ? &r.kept : nullptr, ptr, &ctx);
  r.ok = ptr != nullptr && ctx.EndedAtLimit();
  return r;
}

Result ParseChunked(absl::string_view data, int block, bool keep) {
  Result r{false, ""};
  orvane::kestrium::io::ArrayInputStream input(
      data.data(), static_cast<int>(data.size()), block);
  const char* ptr;
  ParseContext ctx(100, false, &ptr, &input);
  ptr = UnknownGroupLiteParse(keep ? &r.kept : nullptr, ptr, &ctx);
  r.ok = ptr != nullptr && ctx.EndedAtEndOfStream();
  return r;
}

// Runs `body(ctx, ptr)` on `data` flat (block 0) or chunked.
template <typename Body>
const char* OnValue(absl::string_view data, int block, Body body) {
  const char* ptr;
  if (block == 0) {
    ParseContext ctx(100, false, &ptr, data);
    ctx.Done(&ptr);
    return body(&ctx, ptr);
  }
  orvane::kestrium::io::ArrayInputStream input(
      data.data(), static_cast<int>(data.size()), block);
  ParseContext ctx(100, false, &ptr, &input);
  ctx.Done(&ptr);
  return body(&ctx, ptr);
}

void CheckValueReaders(absl::string_view value, int block) {
  std::string framed;
  for (uint64_t n = value.size(); ; n >>= 7) {
    framed.push_back(static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80));
    if (n < 0x80) break;
  }
  framed.append(value.data(), value.size());
  const bool expected = utf8scan_IsValid(value.data(), value.size()) != 0;
  std::string packed[2];
  bool packed_ok[2];
  for (int i = 0; i < 2; ++i) {
    const int b = i == 0 ? 0 : block;
    bool valid = !expected;
    const char* end = OnValue(framed, b, [&valid](ParseContext* ctx,
                                                  const char* ptr) {
      const int size = orvane::kestrium::internal::ReadSize(&ptr);
      return ptr == nullptr ? ptr : ctx->VerifyUTF8(ptr, size, &valid);
    });
    if (end == nullptr || valid != expected) std::abort();
    absl::Cord cord;
    end = OnValue(framed, b, [&cord](ParseContext* ctx, const char* ptr) {
      const int size = orvane::kestrium::internal::ReadSize(&ptr);
      if (ptr == nullptr) return ptr;
      ptr = ctx->ReadCord(ptr, size, &cord);
      // The value ends exactly at the end of the input.
      if (ptr != nullptr && !ctx->Done(&ptr)) std::abort();
      return ptr;
    });
    if (end == nullptr || cord != value) std::abort();
    std::string* out = &packed[i];
    packed_ok[i] = OnValue(framed, b, [out](ParseContext* ctx,
                                            const char* ptr) {
      return ctx->ReadPackedVarint(ptr, [out](uint64_t v) {
        out->append(reinterpret_cast<const char*>(&v), sizeof(v));
      });
    }) != nullptr;
  }
  if (packed_ok[0] != packed_ok[1]) std::abort();
  if (packed_ok[0] && packed[0] != packed[1]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const int block = 1 + data[0] % 40;
  // An exact-size heap copy, so ASan sees any read past the end.
  const size_t n = size - 1;
  std::unique_ptr<char[]> buf(new char[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(buf.get(), data + 1, n);
  const absl::string_view input(buf.get(), n);

  CheckValueReaders(input, block);

  const Result flat = ParseFlat(input, true);
  const Result flat_skip = ParseFlat(input, false);
  const Result chunked = ParseChunked(input, block, true);
  const Result chunked_skip = ParseChunked(input, block, false);
  if (flat.ok != flat_skip.ok || flat.ok != chunked.ok ||
      flat.ok != chunked_skip.ok) {
    std::abort();
  }
  if (!flat.ok) return 0;
  if (flat.kept != chunked.kept) std::abort();
  if (!flat_skip.kept.empty() || !chunked_skip.kept.empty()) std::abort();

  // Re-encoding is minimal, so a second pass changes nothing.
  const Result again = ParseFlat(flat.kept, true);
  if (!again.ok || again.kept != flat.kept) std::abort();

  UnknownFieldSet set;
  if (!set.ParseFromString(input)) std::abort();
  std::string serialized;
  if (!set.SerializeToString(&serialized) || serialized != flat.kept) {
    std::abort();
  }
  return 0;
}
