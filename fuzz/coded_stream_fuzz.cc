// Drives CodedInputStream's readers, limits and the field skippers over
// arbitrary bytes.
//
// The first byte picks the chunk size of the input stream; the rest is read
// as a program: each step reads one opcode byte from the stream itself and
// performs one reader operation on what follows. The same bytes are also
// skipped as a message with the copying skipper, and the copy must be a fixed
// point: skipping it again copies exactly the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace {

using orvane::kestrium::internal::CodedOutputStreamFieldSkipper;
using orvane::kestrium::internal::WireFormatLite;
using orvane::kestrium::io::ArrayInputStream;
using orvane::kestrium::io::CodedInputStream;
using orvane::kestrium::io::CodedOutputStream;
using orvane::kestrium::io::StringOutputStream;

constexpr int kMaxSteps = 2000;
constexpr size_t kMaxLimits = 16;

void RunProgram(CodedInputStream* in) {
  std::vector<CodedInputStream::Limit> limits;
  int failures = 0;
  for (int step = 0; step < kMaxSteps && failures < 4; ++step) {
    uint8_t op;
    if (!in->ReadRaw(&op, 1)) {
      if (limits.empty()) break;
      in->CheckEntireMessageConsumedAndPopLimit(limits.back());
      limits.pop_back();
      continue;
    }
    bool ok = true;
    switch (op % 16) {
      case 0: {
        uint32_t v;
        ok = in->ReadVarint32(&v);
        break;
      }
      case 1: {
        uint64_t v;
        ok = in->ReadVarint64(&v);
        break;
      }
      case 2: {
        int v;
        ok = in->ReadVarintSizeAsInt(&v);
        break;
      }
      case 3: {
        uint32_t v;
        ok = in->ReadLittleEndian32(&v);
        break;
      }
      case 4: {
        uint64_t v;
        ok = in->ReadLittleEndian64(&v);
        break;
      }
      case 5: {
        int length;
        std::string s;
        ok = in->ReadVarintSizeAsInt(&length) && in->ReadString(&s, length);
        if (ok && s.size() != static_cast<size_t>(length)) __builtin_trap();
        break;
      }
      case 6: {
        int length;
        absl::Cord cord;
        ok = in->ReadVarintSizeAsInt(&length) && in->ReadCord(&cord, length);
        if (ok && cord.size() != static_cast<size_t>(length)) __builtin_trap();
        break;
      }
      case 7: {
        int length;
        ok = in->ReadVarintSizeAsInt(&length) && in->Skip(length);
        break;
      }
      case 8: {
        const uint32_t tag = in->ReadTag();
        ok = tag != 0 && WireFormatLite::SkipField(in, tag);
        break;
      }
      case 9:
        ok = WireFormatLite::SkipMessage(in);
        break;
      case 10: {
        if (limits.size() < kMaxLimits) {
          limits.push_back(in->ReadLengthAndPushLimit());
        }
        break;
      }
      case 11: {
        if (!limits.empty()) {
          ok = in->CheckEntireMessageConsumedAndPopLimit(limits.back());
          limits.pop_back();
        }
        break;
      }
      case 12: {
        // An embedded message: length, contents, and the whole-check.
        const auto [limit, budget] =
            in->IncrementRecursionDepthAndPushLimit(op >> 4);
        ok = budget >= 0 && WireFormatLite::SkipMessage(in);
        ok = in->DecrementRecursionDepthAndPopLimit(limit) && ok;
        break;
      }
      case 13: {
        // Total limits near the reader keep reservations small.
        in->SetTotalBytesLimit(in->CurrentPosition() + (op >> 4) * 8);
        break;
      }
      case 14: {
        const void* data;
        int size;
        if (in->GetDirectBufferPointer(&data, &size)) in->Skip(size / 2);
        break;
      }
      case 15: {
        uint32_t tag = in->ReadTag();
        ok = in->ExpectNextTag(tag) || in->ExpectEndOfInput();
        break;
      }
    }
    failures = ok ? 0 : failures + 1;
    if (in->BytesUntilLimit() < -1) __builtin_trap();
  }
  while (!limits.empty()) {
    in->PopLimit(limits.back());
    limits.pop_back();
  }
}

// Skips `bytes` as a message, copying what it skips. Returns whether the
// skip succeeded.
bool CopySkip(const std::string& bytes, std::string* copy) {
  StringOutputStream raw(copy);
  CodedOutputStream out(&raw);
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  CodedOutputStreamFieldSkipper skipper(&out);
  return skipper.SkipMessage(&in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  // Programs that run into the total bytes limit log its warning at every
  // read that hits it; keep those lines off standard error.
  ::orvane::kestrium::ScopedLogCapture capture;
  const int block = data[0] == 0 ? -1 : data[0] % 64;
  const uint8_t* body = data + 1;
  const int body_size = static_cast<int>(size - 1);

  {
    ArrayInputStream raw(body, body_size, block);
    {
      CodedInputStream in(&raw);
      RunProgram(&in);
    }
    // The coded stream handed back exactly what it did not consume.
    if (raw.ByteCount() > body_size) __builtin_trap();
  }
  {
    CodedInputStream flat(body, body_size);
    RunProgram(&flat);
  }

  const std::string bytes(reinterpret_cast<const char*>(body),
                          static_cast<size_t>(body_size));
  std::string copy;
  if (CopySkip(bytes, &copy)) {
    std::string again;
    if (!CopySkip(copy, &again) || again != copy) __builtin_trap();
  }
  return 0;
}
