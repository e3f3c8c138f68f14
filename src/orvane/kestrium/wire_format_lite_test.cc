#include "orvane/kestrium/wire_format_lite.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using WFL = WireFormatLite;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Runs `write` against a CodedOutputStream and returns the bytes.
template <typename Fn>
std::string Encode(Fn write) {
  std::string out;
  {
    io::StringOutputStream raw(&out);
    io::CodedOutputStream output(&raw);
    write(&output);
    EXPECT_FALSE(output.HasError());
  }
  return out;
}

// ============================================================================
// Encodings

TEST(WireFormatEncodingTest, TagsAndZigZag) {
  EXPECT_EQ(Encode([](io::CodedOutputStream* o) {
              WFL::WriteTag(1, WFL::kVarint, o);
            }),
            Bytes({8}));
  EXPECT_EQ(Encode([](io::CodedOutputStream* o) {
              WFL::WriteTag(16, WFL::kLengthDelimited, o);
            }),
            Bytes({130, 1}));
  EXPECT_EQ(WFL::GetTagFieldNumber(WFL::MakeTag(536870911, WFL::kFixed32)),
            536870911);
  EXPECT_EQ(WFL::GetTagWireType(WFL::MakeTag(7, WFL::kEndGroup)),
            WFL::kEndGroup);
  EXPECT_EQ(WFL::TagSize(16, WFL::TYPE_INT32), 2u);
  EXPECT_EQ(WFL::TagSize(16, WFL::TYPE_GROUP), 4u);

  struct ZigZag32 {
    int32_t n;
    uint32_t encoded;
  };
  for (const ZigZag32& c :
       {ZigZag32{0, 0}, ZigZag32{-1, 1}, ZigZag32{1, 2}, ZigZag32{-2, 3},
        ZigZag32{INT32_MAX, 4294967294u}, ZigZag32{INT32_MIN, 4294967295u}}) {
    EXPECT_EQ(WFL::ZigZagEncode32(c.n), c.encoded);
    EXPECT_EQ(WFL::ZigZagDecode32(c.encoded), c.n);
  }
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(WFL::ZigZagDecode64(WFL::ZigZagEncode64(n)), n);
  }
  EXPECT_EQ(WFL::ZigZagEncode64(INT64_MIN), UINT64_MAX);
  EXPECT_EQ(WFL::DecodeDouble(WFL::EncodeDouble(-2.5)), -2.5);
  EXPECT_EQ(WFL::EncodeFloat(1.0f), 0x3f800000u);
}

struct WriterCase {
  const char* name;
  void (*write)(io::CodedOutputStream*);
  std::string expected;
  size_t payload_size;  // the size helper's answer for the value
};

class WireFormatWriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WireFormatWriterTest, WritesTheWireBytes) {
  const WriterCase& c = GetParam();
  const std::string bytes = Encode(c.write);
  EXPECT_EQ(bytes, c.expected);
  // Every case uses a one-byte tag.
  EXPECT_EQ(bytes.size(), 1 + c.payload_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireFormatWriterTest,
    ::testing::Values(
        WriterCase{"Int32Negative",
                   [](io::CodedOutputStream* o) { WFL::WriteInt32(1, -1, o); },
                   Bytes({8, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1}),
                   WFL::Int32Size(-1)},
        WriterCase{"EnumNegative",
                   [](io::CodedOutputStream* o) { WFL::WriteEnum(2, -3, o); },
                   Bytes({16, 253, 255, 255, 255, 255, 255, 255, 255, 255, 1}),
                   WFL::EnumSize(-3)},
        WriterCase{"Int64",
                   [](io::CodedOutputStream* o) { WFL::WriteInt64(1, 300, o); },
                   Bytes({8, 0xac, 0x02}), WFL::Int64Size(300)},
        WriterCase{"UInt32",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteUInt32(1, UINT32_MAX, o);
                   },
                   Bytes({8, 255, 255, 255, 255, 15}),
                   WFL::UInt32Size(UINT32_MAX)},
        WriterCase{"UInt64",
                   [](io::CodedOutputStream* o) { WFL::WriteUInt64(1, 1, o); },
                   Bytes({8, 1}), WFL::UInt64Size(1)},
        WriterCase{"SInt32",
                   [](io::CodedOutputStream* o) { WFL::WriteSInt32(1, -2, o); },
                   Bytes({8, 3}), WFL::SInt32Size(-2)},
        WriterCase{"SInt64",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteSInt64(1, INT64_MIN, o);
                   },
                   Bytes({8, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1}),
                   WFL::SInt64Size(INT64_MIN)},
        WriterCase{"Bool",
                   [](io::CodedOutputStream* o) { WFL::WriteBool(1, true, o); },
                   Bytes({8, 1}), WFL::kBoolSize},
        WriterCase{"Fixed32",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteFixed32(1, 0x01020304, o);
                   },
                   Bytes({13, 4, 3, 2, 1}), WFL::kFixed32Size},
        WriterCase{"SFixed32",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteSFixed32(1, -2, o);
                   },
                   Bytes({13, 0xfe, 0xff, 0xff, 0xff}), WFL::kSFixed32Size},
        WriterCase{"Fixed64",
                   [](io::CodedOutputStream* o) { WFL::WriteFixed64(1, 1, o); },
                   Bytes({9, 1, 0, 0, 0, 0, 0, 0, 0}), WFL::kFixed64Size},
        WriterCase{"SFixed64",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteSFixed64(1, -1, o);
                   },
                   Bytes({9, 255, 255, 255, 255, 255, 255, 255, 255}),
                   WFL::kSFixed64Size},
        WriterCase{"Float",
                   [](io::CodedOutputStream* o) { WFL::WriteFloat(1, 1.0f, o); },
                   Bytes({13, 0, 0, 0x80, 0x3f}), WFL::kFloatSize},
        WriterCase{"Double",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteDouble(1, 1.0, o);
                   },
                   Bytes({9, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}), WFL::kDoubleSize},
        WriterCase{"String",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteString(1, "hi", o);
                   },
                   Bytes({10, 2, 'h', 'i'}), WFL::StringSize("hi")},
        WriterCase{"EmptyBytes",
                   [](io::CodedOutputStream* o) {
                     WFL::WriteBytes(1, absl::string_view(), o);
                   },
                   Bytes({10, 0}), WFL::BytesSize("")},
        WriterCase{"BytesMaybeAliased",
                   [](io::CodedOutputStream* o) {
                     o->EnableAliasing(true);
                     WFL::WriteBytesMaybeAliased(1, std::string(200, 'b'), o);
                   },
                   Bytes({10, 200, 1}) + std::string(200, 'b'),
                   WFL::BytesSize(std::string(200, 'b'))}),
    [](const ::testing::TestParamInfo<WriterCase>& info) {
      return std::string(info.param.name);
    });

TEST(WireFormatEncodingTest, ArrayWritersMatchStreamWriters) {
  uint8_t buffer[64];
  uint8_t* p = buffer;
  p = WFL::WriteInt32ToArray(1, -1, p);
  p = WFL::WriteSInt64ToArray(2, -1, p);
  p = WFL::WriteFixed32ToArray(3, 7, p);
  p = WFL::WriteDoubleToArray(4, 1.0, p);
  p = WFL::WriteBoolToArray(5, true, p);
  p = WFL::WriteEnumToArray(6, 1, p);
  const std::string expected = Encode([](io::CodedOutputStream* o) {
    WFL::WriteInt32(1, -1, o);
    WFL::WriteSInt64(2, -1, o);
    WFL::WriteFixed32(3, 7, o);
    WFL::WriteDouble(4, 1.0, o);
    WFL::WriteBool(5, true, o);
    WFL::WriteEnum(6, 1, o);
  });
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), p - buffer),
            expected);
}

TEST(WireFormatEncodingTest, MessageSetItem) {
  const std::string message = "abc";
  const std::string bytes = Encode([&](io::CodedOutputStream* o) {
    o->WriteTag(WFL::kMessageSetItemStartTag);
    WFL::WriteUInt32(WFL::kMessageSetTypeIdNumber, 1000, o);
    WFL::WriteString(WFL::kMessageSetMessageNumber, message, o);
    o->WriteTag(WFL::kMessageSetItemEndTag);
  });
  EXPECT_EQ(bytes, Bytes({11, 16, 232, 7, 26, 3, 'a', 'b', 'c', 12}));
  EXPECT_EQ(static_cast<int>(WFL::MakeTag(WFL::kMessageSetItemNumber,
                                          WFL::kStartGroup)),
            WFL::kMessageSetItemStartTag);
  EXPECT_EQ(static_cast<int>(WFL::MakeTag(WFL::kMessageSetMessageNumber,
                                          WFL::kLengthDelimited)),
            WFL::kMessageSetMessageTag);
}

TEST(WireFormatEncodingTest, PackedFixedArraysAreTheWireBytes) {
  const float floats[] = {1.0f, -2.0f};
  const bool bools[] = {true, false, true};
  const int64_t sfixed[] = {-1};
  const std::string bytes = Encode([&](io::CodedOutputStream* o) {
    WFL::WriteFloatArray(floats, 2, o);
    WFL::WriteBoolArray(bools, 3, o);
    WFL::WriteSFixed64Array(sfixed, 1, o);
  });
  EXPECT_EQ(bytes, Bytes({0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0, 1, 0, 1, 255, 255,
                          255, 255, 255, 255, 255, 255}));
}

// ============================================================================
// Sizes

// Records how the size helpers touch a cached size.
struct FakeCachedSize {
  int Get() const { return value; }
  void Set(int v) {
    value = v;
    ++sets;
  }
  int value = 0;
  int sets = 0;
};

TEST(WireFormatSizeTest, RepeatedAndPackedSizes) {
  const std::vector<int32_t> ints = {0, 1, -1, 300};
  EXPECT_EQ(WFL::Int32Size(ints), 1u + 1 + 10 + 2);
  EXPECT_EQ(WFL::SInt32Size(ints), 1u + 1 + 1 + 2);
  const std::vector<int> enums = {-1, 1};
  EXPECT_EQ(WFL::EnumSize(enums), 11u);
  const std::vector<uint64_t> big = {UINT64_MAX, 127, 128};
  EXPECT_EQ(WFL::UInt64Size(big), 10u + 1 + 2);

  // The packed size equals the bytes actually written for the field.
  FakeCachedSize cached;
  const size_t tag_size = WFL::TagSize(5, WFL::TYPE_INT32);
  const size_t total = WFL::Int32SizeWithPackedTagSize(ints, tag_size, &cached);
  EXPECT_EQ(cached.value, 14);
  const std::string bytes = Encode([&](io::CodedOutputStream* o) {
    WFL::WriteTag(5, WFL::kLengthDelimited, o);
    o->WriteVarint32(static_cast<uint32_t>(cached.Get()));
    for (int32_t v : ints) WFL::WriteInt32NoTag(v, o);
  });
  EXPECT_EQ(bytes.size(), total);

  // An empty packed field contributes nothing and stores 0, writing the
  // cached size only when it is not already 0.
  const std::vector<int64_t> none;
  EXPECT_EQ(WFL::SInt64SizeWithPackedTagSize(none, 1, &cached), 0u);
  EXPECT_EQ(cached.value, 0);
  EXPECT_EQ(cached.sets, 2);
  EXPECT_EQ(WFL::Int64SizeWithPackedTagSize(none, 1, &cached), 0u);
  EXPECT_EQ(cached.sets, 2);
}

// The size of a run of 32-bit values equals the bytes its values take when
// written one by one, at every varint length boundary and across the blocks
// in which the sums are taken (more than 4096 values).
TEST(WireFormatSizeTest, RepeatedSizesMatchTheWrittenBytes) {
  std::vector<int32_t> ints;
  for (int32_t base : {0, 0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, INT32_MAX}) {
    for (int32_t d = -1; d <= 1; ++d) {
      if (base + static_cast<int64_t>(d) > INT32_MAX) continue;
      ints.push_back(base + d);
      ints.push_back(-(base + d));
    }
  }
  ints.push_back(INT32_MIN);
  const size_t boundaries = ints.size();
  while (ints.size() < 9000) {
    ints.push_back(ints[ints.size() % boundaries]);
  }
  const std::vector<uint32_t> uints(ints.begin(), ints.end());
  const std::vector<int> enums(ints.begin(), ints.end());
  const auto written = [](auto write) { return Encode(write).size(); };
  for (size_t n : {size_t{0}, boundaries, size_t{4096}, size_t{4097},
                   ints.size()}) {
    SCOPED_TRACE(n);
    const absl::Span<const int32_t> some(ints.data(), n);
    EXPECT_EQ(WFL::Int32Size(some), written([&](io::CodedOutputStream* o) {
                for (int32_t v : some) WFL::WriteInt32NoTag(v, o);
              }));
    EXPECT_EQ(WFL::SInt32Size(some), written([&](io::CodedOutputStream* o) {
                for (int32_t v : some) WFL::WriteSInt32NoTag(v, o);
              }));
    const absl::Span<const uint32_t> usome(uints.data(), n);
    EXPECT_EQ(WFL::UInt32Size(usome), written([&](io::CodedOutputStream* o) {
                for (uint32_t v : usome) WFL::WriteUInt32NoTag(v, o);
              }));
    const absl::Span<const int> esome(enums.data(), n);
    EXPECT_EQ(WFL::EnumSize(esome), written([&](io::CodedOutputStream* o) {
                for (int v : esome) WFL::WriteEnumNoTag(v, o);
              }));
  }
}

// A negative int32 is the 10-byte varint of its 64-bit sign extension;
// non-negative ones are their 32-bit varint.
TEST(WireFormatInt32Test, IsTheVarintOfItsSignExtension) {
  for (int32_t v : {INT32_MIN, INT32_MIN + 1, -0x10000000, -0x0FFFFFFF,
                    -0x200000, -0x4000, -0x80, -0x7F, -2, -1, 0, 1, 0x7F,
                    0x80, 0x3FFF, 0x4000, 0x0FFFFFFF, 0x10000000, INT32_MAX}) {
    SCOPED_TRACE(v);
    uint8_t expected[16] = {};
    uint8_t* const expected_end = io::CodedOutputStream::WriteVarint64ToArray(
        static_cast<uint64_t>(static_cast<int64_t>(v)), expected);
    uint8_t actual[16] = {};
    uint8_t* const actual_end = WFL::WriteInt32NoTagToArray(v, actual);
    ASSERT_EQ(actual_end - actual, expected_end - expected);
    EXPECT_EQ(std::string(actual, actual_end),
              std::string(expected, expected_end));
    EXPECT_EQ(WFL::Int32Size(v),
              static_cast<size_t>(expected_end - expected));
  }
}

// ============================================================================
// Messages

// The shape of a message class as the writers see it.
class FakeMessage {
 public:
  explicit FakeMessage(std::string body) : body_(std::move(body)) {}
  size_t ByteSizeLong() const { return body_.size(); }
  int GetCachedSize() const { return static_cast<int>(body_.size()); }
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream* stream) const {
    return stream->WriteRaw(body_.data(), static_cast<int>(body_.size()),
                            target);
  }

 private:
  std::string body_;
};

TEST(WireFormatMessageTest, GroupsAndMessages) {
  const FakeMessage inner(Bytes({8, 1}));
  const std::string expected =
      Bytes({11, 8, 1, 12}) + Bytes({18, 2, 8, 1}) + Bytes({8, 1});
  EXPECT_EQ(Encode([&](io::CodedOutputStream* o) {
              WFL::WriteGroup(1, inner, o);
              WFL::WriteMessage(2, inner, o);
              WFL::WriteSubMessageMaybeToArray(inner.GetCachedSize(), inner,
                                               o);
            }),
            expected);
  EXPECT_EQ(Encode([&](io::CodedOutputStream* o) {
              WFL::WriteGroupMaybeToArray(1, inner, o);
              WFL::WriteMessageMaybeToArray(2, inner, o);
              io::EpsCopyOutputStream* eps = o->EpsCopy();
              uint8_t* p = o->Cur();
              p = WFL::InternalWriteGroup(3, inner, p, eps);
              p = WFL::InternalWriteMessage(4, inner, inner.GetCachedSize(),
                                            p, eps);
              o->SetCur(p);
            }),
            Bytes({11, 8, 1, 12, 18, 2, 8, 1, 27, 8, 1, 28, 34, 2, 8, 1}));
  EXPECT_EQ(WFL::MessageSize(inner), 3u);
  EXPECT_EQ(WFL::GroupSize(inner), 2u);
}

// ============================================================================
// Reading

// A container with the one operation the packed reader needs.
template <typename T>
struct AddOnly {
  void Add(T v) { values.push_back(v); }
  std::vector<T> values;
};

TEST(WireFormatReadTest, PrimitivesRoundTrip) {
  const std::string bytes = Encode([](io::CodedOutputStream* o) {
    WFL::WriteInt32NoTag(-5, o);
    WFL::WriteSInt64NoTag(-6, o);
    WFL::WriteUInt64NoTag(UINT64_MAX, o);
    WFL::WriteSFixed32NoTag(-7, o);
    WFL::WriteDoubleNoTag(0.25, o);
    WFL::WriteEnumNoTag(-8, o);
    o->WriteVarint32(2);  // a bool encoded as 2 still reads as true
  });
  io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  int32_t i32;
  int64_t i64;
  uint64_t u64;
  double d;
  int e;
  bool b;
  ASSERT_TRUE((WFL::ReadPrimitive<int32_t, WFL::TYPE_INT32>(&in, &i32)));
  EXPECT_EQ(i32, -5);
  ASSERT_TRUE((WFL::ReadPrimitive<int64_t, WFL::TYPE_SINT64>(&in, &i64)));
  EXPECT_EQ(i64, -6);
  ASSERT_TRUE((WFL::ReadPrimitive<uint64_t, WFL::TYPE_UINT64>(&in, &u64)));
  EXPECT_EQ(u64, UINT64_MAX);
  ASSERT_TRUE((WFL::ReadPrimitive<int32_t, WFL::TYPE_SFIXED32>(&in, &i32)));
  EXPECT_EQ(i32, -7);
  ASSERT_TRUE((WFL::ReadPrimitive<double, WFL::TYPE_DOUBLE>(&in, &d)));
  EXPECT_EQ(d, 0.25);
  ASSERT_TRUE((WFL::ReadPrimitive<int, WFL::TYPE_ENUM>(&in, &e)));
  EXPECT_EQ(e, -8);
  ASSERT_TRUE((WFL::ReadPrimitive<bool, WFL::TYPE_BOOL>(&in, &b)));
  EXPECT_TRUE(b);
  EXPECT_FALSE((WFL::ReadPrimitive<bool, WFL::TYPE_BOOL>(&in, &b)));
}

TEST(WireFormatReadTest, PackedPayloadMustEndAtItsLength) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<uint32_t> values;
  };
  const Case cases[] = {
      {"three values", Bytes({4, 1, 0xac, 0x02, 3}), true, {1, 300, 3}},
      {"empty", Bytes({0}), true, {}},
      {"varint straddles the end", Bytes({2, 1, 0xac, 0x02}), false, {1}},
      {"longer than the input", Bytes({9, 1, 2}), false, {1, 2}},
      {"length unreadable", Bytes({0x80}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int block : {1, -1}) {
      io::ArrayInputStream raw(c.bytes.data(), static_cast<int>(c.bytes.size()),
                               block);
      io::CodedInputStream in(&raw);
      AddOnly<uint32_t> values;
      EXPECT_EQ((WFL::ReadPackedPrimitive<uint32_t, WFL::TYPE_UINT32>(
                    &in, &values)),
                c.ok);
      EXPECT_EQ(values.values, c.values);
    }
  }
  // Fixed-width elements: a length that is not a multiple of 4 fails.
  const std::string fixed = Bytes({6, 1, 0, 0, 0, 2, 0});
  io::CodedInputStream in(reinterpret_cast<const uint8_t*>(fixed.data()),
                          static_cast<int>(fixed.size()));
  AddOnly<uint32_t> values;
  EXPECT_FALSE(
      (WFL::ReadPackedPrimitive<uint32_t, WFL::TYPE_FIXED32>(&in, &values)));
}

TEST(WireFormatReadTest, ReadBytesRejectsLengthsAboveInt32Max) {
  const std::string bytes = Bytes({0x80, 0x80, 0x80, 0x80, 0x08, 'x'});
  io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  std::string value;
  EXPECT_FALSE(WFL::ReadBytes(&in, &value));
  const std::string ok = Bytes({2, 'h', 'i'});
  io::CodedInputStream in2(reinterpret_cast<const uint8_t*>(ok.data()),
                           static_cast<int>(ok.size()));
  ASSERT_TRUE(WFL::ReadString(&in2, &value));
  EXPECT_EQ(value, "hi");
}

// ============================================================================
// Skipping

struct SkipCase {
  const char* name;
  std::string bytes;  // a tag, then the field's payload, then what follows
  bool ok;
  int consumed;  // bytes consumed by a successful skip (tag included)
};

class WireFormatSkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(WireFormatSkipTest, SkipsAndCopiesExactlyOneField) {
  const SkipCase& c = GetParam();
  for (int block : {1, 2, -1}) {
    SCOPED_TRACE(block);
    io::ArrayInputStream raw(c.bytes.data(), static_cast<int>(c.bytes.size()),
                             block);
    io::CodedInputStream in(&raw);
    const uint32_t tag = in.ReadTag();
    EXPECT_EQ(WFL::SkipField(&in, tag), c.ok);
    if (c.ok) {
      EXPECT_EQ(in.CurrentPosition(), c.consumed);
    }
  }
  // The copying form reproduces the field's bytes.
  std::string copy;
  bool copied;
  {
    io::StringOutputStream raw_out(&copy);
    io::CodedOutputStream out(&raw_out);
    io::CodedInputStream in(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                            static_cast<int>(c.bytes.size()));
    CodedOutputStreamFieldSkipper skipper(&out);
    copied = skipper.SkipField(&in, in.ReadTag());
  }
  EXPECT_EQ(copied, c.ok);
  if (c.ok) {
    EXPECT_EQ(copy, c.bytes.substr(0, c.consumed));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireFormatSkipTest,
    ::testing::Values(
        SkipCase{"Varint", Bytes({8, 0x96, 0x01, 8}), true, 3},
        SkipCase{"Fixed64", Bytes({9, 1, 2, 3, 4, 5, 6, 7, 8, 0}), true, 9},
        SkipCase{"Fixed32", Bytes({13, 1, 2, 3, 4, 0}), true, 5},
        SkipCase{"LengthDelimited", Bytes({18, 3, 'a', 'b', 'c', 8}), true, 5},
        SkipCase{"EmptyGroup", Bytes({11, 12, 8}), true, 2},
        SkipCase{"NestedGroups", Bytes({11, 8, 1, 19, 20, 12, 8}), true, 6},
        SkipCase{"GroupWithForeignEndTag", Bytes({11, 8, 1, 20}), false, 0},
        SkipCase{"GroupUnterminated", Bytes({11, 8, 1}), false, 0},
        SkipCase{"FieldNumberZero", Bytes({0x02, 0}), false, 0},
        SkipCase{"EndGroupAlone", Bytes({12}), false, 0},
        SkipCase{"WireType6", Bytes({14, 0}), false, 0},
        SkipCase{"WireType7", Bytes({15, 0}), false, 0},
        SkipCase{"TruncatedFixed64", Bytes({9, 1, 2, 3}), false, 0},
        SkipCase{"TruncatedBytes", Bytes({18, 5, 'a'}), false, 0},
        SkipCase{"MalformedVarint",
                 Bytes({8, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                        1}),
                 false, 0},
        // Lengths are read as for ReadBytes: above 2147483647 is malformed,
        // even if the 64-bit value's low half would look small.
        SkipCase{"LengthAboveInt32Max",
                 Bytes({18, 0x80, 0x80, 0x80, 0x80, 0x08, 'x'}), false, 0},
        SkipCase{"LengthWrapsToSmall",
                 Bytes({18, 0x81, 0x80, 0x80, 0x80, 0x10, 'x'}), false, 0}),
    [](const ::testing::TestParamInfo<SkipCase>& info) {
      return std::string(info.param.name);
    });

TEST(WireFormatSkipDepthTest, GroupsChargeTheRecursionBudget) {
  // `depth` nested groups of field 1.
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '\x0b') +
           std::string(static_cast<size_t>(depth), '\x0c');
  };
  for (int depth : {100, 101}) {
    const std::string bytes = nested(depth);
    io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    EXPECT_EQ(WFL::SkipField(&in, in.ReadTag()), depth <= 100) << depth;
    if (depth <= 100) {
      EXPECT_EQ(in.RecursionBudget(),
                io::CodedInputStream::GetDefaultRecursionLimit());
    }
  }
}

TEST(WireFormatSkipDepthTest, SkipMessageStopsAtEndsAndCopies) {
  const std::string bytes = Bytes({8, 1, 18, 1, 'x', 11, 12, 20, 8, 2});
  std::string copy;
  {
    io::StringOutputStream raw(&copy);
    io::CodedOutputStream out(&raw);
    io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    // Stops at the end-group tag (20), which is copied.
    EXPECT_TRUE(WFL::SkipMessage(&in, &out));
    EXPECT_TRUE(in.LastTagEquals(20));
    // The rest ends at the end of input.
    FieldSkipper plain;
    EXPECT_TRUE(plain.SkipMessage(&in));
    EXPECT_TRUE(in.EndedAtLimit());
  }
  EXPECT_EQ(copy, bytes.substr(0, 8));
}

TEST(WireFormatSkipDepthTest, UnknownEnumsAreRecordedAsVarints) {
  const std::string bytes = Encode([](io::CodedOutputStream* o) {
    CodedOutputStreamFieldSkipper skipper(o);
    skipper.SkipUnknownEnum(3, -1);
    skipper.SkipUnknownEnum(4, 5);
    FieldSkipper().SkipUnknownEnum(5, 6);  // does nothing
  });
  EXPECT_EQ(bytes,
            Bytes({24, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1, 32, 5}));
}

// ============================================================================
// UTF-8

TEST(WireFormatUtf8Test, ValidStringsPassSilently) {
  ScopedLogCapture capture;
  EXPECT_TRUE(WFL::VerifyUtf8String("abc", 3, WFL::kParsing, "name"));
  EXPECT_TRUE(WFL::VerifyUtf8String("", 0, WFL::kSerializing, ""));
  EXPECT_TRUE(
      WFL::VerifyUtf8String("\xc3\xa9", 2, WFL::kParsing, "accented"));
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(WireFormatUtf8Test, InvalidStringsLogTheirField) {
  ScopedLogCapture capture;
  EXPECT_FALSE(WFL::VerifyUtf8String("\x80", 1, WFL::kParsing, "name"));
  EXPECT_FALSE(WFL::VerifyUtf8String("a\xff", 2, WFL::kSerializing, ""));
  PrintUtf8ErrorLog("pkg.Msg", "field", "parsing");
  EXPECT_THAT(
      capture.messages(),
      ElementsAre("String field 'name' contains invalid UTF-8 data when "
                  "parsing a kestrium. Use the 'bytes' type if you intend to "
                  "send raw bytes. ",
                  "String field contains invalid UTF-8 data when serializing "
                  "a kestrium. Use the 'bytes' type if you intend to send raw "
                  "bytes. ",
                  "String field 'pkg.Msg.field' contains invalid UTF-8 data "
                  "when parsing a kestrium. Use the 'bytes' type if you "
                  "intend to send raw bytes. "));
  EXPECT_EQ(capture.entries()[0].severity, LogSeverity::kError);
}

TEST(WireFormatUtf8Test, AFloodOfBadStringsIsRateLimited) {
  ScopedLogCapture capture;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(WFL::VerifyUtf8String("\x80", 1, WFL::kParsing, "f"));
  }
  // A burst, then at most one line per interval.
  EXPECT_LE(capture.messages().size(), 70u);
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
