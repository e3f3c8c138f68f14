// Differential fuzzing of the map container and the map-entry readers.
//
// The input is a program of map operations (typed and parser-style
// insertion, lookup, erasure by key and while iterating, clear, merge into
// itself and from another map, swap with a map that may live on another
// arena), run on a Map<uint32_t, std::string> and mirrored on a std::map;
// after every step both must agree in size, and at the end in contents and
// in what iteration visits. One opcode reads an entry (string key, int64
// value) from the rest of the input with the entry readers, which must fail
// cleanly on malformed bytes and agree with a re-encoding when they succeed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/map.h"
#include "orvane/kestrium/map_type_handler.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace {

using orvane::kestrium::Arena;
using orvane::kestrium::Map;
using orvane::kestrium::internal::EpsCopyInputStream;
using orvane::kestrium::internal::MapAccess;
using orvane::kestrium::internal::MapEntryFuncs;
using orvane::kestrium::internal::NodeBase;
using orvane::kestrium::internal::ParseContext;
using orvane::kestrium::internal::ReadTag;
using orvane::kestrium::internal::UntypedMapBase;
using orvane::kestrium::internal::WireFormatLite;

using TestMap = Map<uint32_t, std::string>;
using Model = std::map<uint32_t, std::string>;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Consumes input bytes.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  uint32_t Key() {
    // A small key space, so that keys repeat and tables shrink and grow.
    return Byte() | (static_cast<uint32_t>(Byte() & 0x3) << 8);
  }
  std::string Value() {
    const size_t n = Byte() % 48;  // long ones leave the inline buffer
    std::string v(n, 'a');
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>('a' + (i % 26));
    return v + std::to_string(Byte());
  }
  absl::string_view Rest() {
    absl::string_view rest(reinterpret_cast<const char*>(p_), end_ - p_);
    p_ = end_;
    return rest;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

void CheckSame(const TestMap& map, const Model& model) {
  Check(map.size() == model.size());
  size_t visited = 0;
  for (const auto& entry : map) {
    ++visited;
    auto it = model.find(entry.first);
    Check(it != model.end() && it->second == entry.second);
  }
  Check(visited == model.size());
}

// Reads one entry (tag, length, fields 1 and 2) with the entry readers.
void ReadEntry(absl::string_view bytes) {
  using Funcs = MapEntryFuncs<WireFormatLite::TYPE_STRING, std::string,
                              WireFormatLite::TYPE_INT64, int64_t>;
  std::string key;
  int64_t value = 0;
  const char* ptr;
  ParseContext ctx(100, false, &ptr, bytes);
  if (ctx.Done(&ptr)) return;
  uint32_t tag;
  ptr = ReadTag(ptr, &tag);
  if (ptr == nullptr) return;
  EpsCopyInputStream::LimitToken old;
  ptr = ctx.ReadSizeAndPushLimitAndDepth(ptr, &old);
  while (ptr != nullptr && !ctx.Done(&ptr)) {
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return;
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::kLengthDelimited)) {
      ptr = Funcs::KeyHandler::Read(ptr, &ctx, &key);
    } else if (tag == WireFormatLite::MakeTag(2, WireFormatLite::kVarint)) {
      ptr = Funcs::ValueHandler::Read(ptr, &ctx, &value);
    } else {
      return;
    }
  }
  if (ptr == nullptr || !ctx.PopLimitAndDepth(old)) return;
  // What was read encodes to an entry that reads back the same.
  const size_t body = Funcs::ByteSizeLong(key, value);
  std::string encoded(1 + 5 + body, '\0');
  auto* start = reinterpret_cast<uint8_t*>(&encoded[0]);
  orvane::kestrium::io::EpsCopyOutputStream out(
      start, static_cast<int>(encoded.size()), false);
  uint8_t* end = Funcs::InternalSerialize(1, key, value, start, &out);
  Check(!out.HadError());
  encoded.resize(static_cast<size_t>(end - start));
  std::string key2;
  int64_t value2 = -1;
  const char* p2;
  ParseContext ctx2(100, false, &p2, absl::string_view(encoded));
  p2 = ReadTag(p2, &tag);
  Check(p2 != nullptr);
  p2 = ctx2.ReadSizeAndPushLimitAndDepth(p2, &old);
  Check(p2 != nullptr);
  p2 = ReadTag(p2, &tag);
  p2 = Funcs::KeyHandler::Read(p2, &ctx2, &key2);
  Check(p2 != nullptr);
  p2 = ReadTag(p2, &tag);
  p2 = Funcs::ValueHandler::Read(p2, &ctx2, &value2);
  Check(p2 != nullptr && key2 == key && value2 == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Arena arena_a, arena_b;
  const uint8_t setup = in.Byte();
  Arena* const arenas[] = {nullptr, &arena_a, &arena_b};
  TestMap map(arenas[setup % 3]);
  TestMap other(arenas[(setup / 3) % 3]);
  Model model, other_model;

  for (int step = 0; step < 4000 && !in.empty(); ++step) {
    switch (in.Byte() % 11) {
      case 0: {  // typed insertion keeps a present entry
        const uint32_t key = in.Key();
        std::string value = in.Value();
        const bool inserted = map.try_emplace(key, value).second;
        Check(inserted == model.emplace(key, value).second);
        break;
      }
      case 1: {  // operator[] overwrites
        const uint32_t key = in.Key();
        std::string value = in.Value();
        map[key] = value;
        model[key] = value;
        break;
      }
      case 2: {  // parser-style insertion replaces
        const uint32_t key = in.Key();
        std::string value = in.Value();
        UntypedMapBase& base = MapAccess::Untyped(map);
        NodeBase* node = base.NewNode(nullptr);
        *static_cast<uint32_t*>(node->GetVoidKey()) = key;
        *static_cast<std::string*>(
            node->GetVoidValue(base.layout().value_offset)) = value;
        if (in.Byte() % 8 == 0) {
          base.DiscardNode(node);  // an abandoned entry
        } else {
          Check(base.InsertReplacing(node) == (model.count(key) == 0));
          model[key] = value;
        }
        break;
      }
      case 3: {
        const uint32_t key = in.Key();
        auto it = map.find(key);
        auto mit = model.find(key);
        Check((it == map.end()) == (mit == model.end()));
        if (it != map.end()) Check(it->second == mit->second);
        break;
      }
      case 4: {
        const uint32_t key = in.Key();
        Check(map.erase(key) == model.erase(key));
        break;
      }
      case 5: {  // erase every entry whose key has a chosen low bit
        const uint32_t bit = 1u << (in.Byte() % 10);
        for (auto it = map.begin(); it != map.end();) {
          it = (it->first & bit) ? map.erase(it) : std::next(it);
        }
        for (auto it = model.begin(); it != model.end();) {
          it = (it->first & bit) ? model.erase(it) : std::next(it);
        }
        break;
      }
      case 6:
        map.clear();
        model.clear();
        break;
      case 7:
        MapAccess::Untyped(map).UntypedMergeFrom(MapAccess::Untyped(map));
        break;
      case 8: {  // fill the other map, then merge it in
        for (int n = in.Byte() % 8; n > 0; --n) {
          const uint32_t key = in.Key();
          std::string value = in.Value();
          other[key] = value;
          other_model[key] = value;
        }
        MapAccess::Untyped(map).UntypedMergeFrom(MapAccess::Untyped(other));
        for (const auto& entry : other_model) model[entry.first] = entry.second;
        break;
      }
      case 9:
        map.swap(other);
        model.swap(other_model);
        CheckSame(other, other_model);
        break;
      case 10:
        ReadEntry(in.Rest());
        break;
    }
    Check(map.size() == model.size());
  }
  CheckSame(map, model);
  CheckSame(other, other_model);
  return 0;
}
