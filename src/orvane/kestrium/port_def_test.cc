// The macros generated code uses: defined between port_def.inc and
// port_undef.inc, gone afterwards, and usable the way generated files use
// them (a constant-initialised default instance, an initialised global).

#include <cstdint>

#include "gtest/gtest.h"

#include "orvane/kestrium/port_def.inc"

namespace orvane {
namespace kestrium {
namespace {

struct DefaultLike {
  KESTRIUM_CONSTEXPR DefaultLike() : value(7) {}
  ~DefaultLike() {}
  int value;
};

KESTRIUM_CONSTINIT KESTRIUM_ATTRIBUTE_INIT_PRIORITY1 KESTRIUM_ATTRIBUTE_NO_DESTROY
    DefaultLike default_like;

struct Registered {
  Registered() : seen(default_like.value) {}
  int seen;
};
KESTRIUM_ATTRIBUTE_INIT_PRIORITY2 Registered registered;

class KESTRIUM_CUSTOM_VTABLE Polymorphic {
 public:
  virtual ~Polymorphic() = default;
  virtual int Get() const { return 1; }
};

struct Layout {
  virtual ~Layout() = default;
  int32_t a;
  int64_t b;
};
// An offset of a non-standard-layout class in a constant, without warnings.
constexpr uint32_t kOffsetOfB = KESTRIUM_FIELD_OFFSET(Layout, b);

}  // namespace
}  // namespace kestrium
}  // namespace orvane

#include "orvane/kestrium/port_undef.inc"

#if defined(KESTRIUM_CONSTEXPR) || defined(KESTRIUM_ATTRIBUTE_INIT_PRIORITY1) || \
    defined(KESTRIUM_ATTRIBUTE_INIT_PRIORITY2) ||                            \
    defined(KESTRIUM_CUSTOM_VTABLE) || defined(KESTRIUM_ATTRIBUTE_NO_DESTROY)
#error "port_undef.inc leaves a macro of port_def.inc defined"
#endif

namespace orvane {
namespace kestrium {
namespace {

TEST(PortDefTest, GeneratedCodeMacrosWork) {
  EXPECT_EQ(default_like.value, 7);
  // The prioritised global saw the constant-initialised one.
  EXPECT_EQ(registered.seen, 7);
  EXPECT_EQ(Polymorphic().Get(), 1);
  Layout layout;
  EXPECT_EQ(kOffsetOfB, reinterpret_cast<char*>(&layout.b) -
                            reinterpret_cast<char*>(&layout));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
