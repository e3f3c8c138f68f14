// The printed generic service classes: their shape, the default methods, the
// dispatch by method index and the stub's forwarding.

#include "orvane/kestrium/compiler/cpp/service.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/io/printer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds one small schema per test and prints either half of a chosen service as a string, which
// the tests search for expected fragments.
class ServiceGeneratorTest : public ::testing::Test {
 protected:
  // `Other` has index 0 and no methods, while `Search` has index 1, so a service index wrongly
  // printed as 0 shows up in the tests of `Search`. `Find` has different request and response
  // types, which reveals a swap of the two; `Count` uses Query for both.
  ServiceGeneratorTest() {
    test::BuildRuntimeSchemas(&pool_);
    file_ = pool_.BuildFile(test::ParseSchema("svc.kest", R"kest(
      syntax = "kest3";
      package sv;
      option cc_generic_services = true;
      message Query { string text = 1; }
      message Hits { repeated string hit = 1; }
      service Other {}
      service Search {
        rpc Find(Query) returns (Hits);
        rpc Count(Query) returns (Query);
      }
    )kest"));
  }

  // method_name stays unset, so the printed methods take their names straight from the schema
  // through the fallback in MethodName.
  static ServiceNames Names(const ServiceDescriptor* service) {
    ServiceNames names;
    names.class_name = std::string(service->name());
    names.export_macro = "MY_API";
    names.descriptor_table = "::descriptor_table_svc_2ekest";
    names.service_descriptors = "::file_level_service_descriptors_svc_2ekest";
    // Turns "sv.Query" into "::sv::Query": the dots become "::" and one more is put in front.
    names.qualified_class_name = [](const Descriptor* d) {
      return absl::StrCat("::", absl::StrReplaceAll(d->full_name(),
                                                      {{".", "::"}}));
    };
    return names;
  }

  // `index` both selects the service and is passed to the generator, so the printed array element
  // matches the service's place in the file.
  std::string Print(int index, bool declarations) {
    const ServiceDescriptor* service = file_->service(index);
    ServiceGenerator gen(service, index, Names(service));
    // The text is declared outside the inner block so that the printer, and after it the stream
    // writing into the string, are destroyed before the string is returned.
    std::string text;
    {
      io::StringOutputStream stream(&text);
      io::Printer printer(&stream);
      if (declarations) {
        gen.GenerateDeclarations(&printer);
      } else {
        gen.GenerateImplementation(&printer);
      }
    }
    return text;
  }

  DescriptorPool pool_;
  // Stays null if the schema does not build. ASSERT_NE cannot be used in a constructor, so each
  // test checks the pointer before it prints.
  const FileDescriptor* file_ = nullptr;
};

TEST_F(ServiceGeneratorTest, DeclaresTheServiceAndItsStub) {
  ASSERT_NE(file_, nullptr);
  // Service 1 is `Search`, the one with methods.
  const std::string h = Print(1, true);
  for (const char* line : {
           "class MY_API Search : public ::orvane::kestrium::Service {",
           "  using Stub = Search_Stub;",
           "  static const ::orvane::kestrium::ServiceDescriptor* descriptor();",
           "  virtual void Find(::orvane::kestrium::RpcController* controller, "
           "const ::sv::Query* request, ::sv::Hits* response, "
           "::orvane::kestrium::Closure* done);",
           "  virtual void Count(::orvane::kestrium::RpcController* controller, "
           "const ::sv::Query* request, ::sv::Query* response, "
           "::orvane::kestrium::Closure* done);",
           "  const ::orvane::kestrium::ServiceDescriptor* GetDescriptor() "
           "override;",
           "class MY_API Search_Stub final : public Search {",
           "  explicit Search_Stub(::orvane::kestrium::RpcChannel* channel);",
           "      ::orvane::kestrium::Service::ChannelOwnership ownership);",
           "  void Find(::orvane::kestrium::RpcController* controller, const "
           "::sv::Query* request, ::sv::Hits* response, "
           "::orvane::kestrium::Closure* done) override;",
       }) {
    // The added newline ties each expected text to the end of its printed line, so extra text
    // after it would fail the match.
    EXPECT_THAT(h, HasSubstr(absl::StrCat(line, "\n")));
  }
}

// Fragments that span several lines also fix the order of statements: descriptors are assigned
// before the array is read, and SetFailed precedes Run.
TEST_F(ServiceGeneratorTest, DefinesDefaultsDispatchAndForwarding) {
  ASSERT_NE(file_, nullptr);
  const std::string cc = Print(1, false);
  // The number 1 has two meanings here: in the descriptor array it is the position of `Search` in
  // the file, while in "method(1)" and "case 1" it is the position of `Count` in the service.
  for (const char* text : {
           // The descriptor comes from the file's array, at the service's
           // index.
           "  ::orvane::kestrium::internal::AssignDescriptors("
           "&::descriptor_table_svc_2ekest);\n"
           "  return ::file_level_service_descriptors_svc_2ekest[1];\n",
           // Unimplemented methods fail the call and complete it; their
           // unused messages are unnamed.
           "void Search::Count(::orvane::kestrium::RpcController* controller, "
           "const ::sv::Query*, ::sv::Query*, ::orvane::kestrium::Closure* "
           "done) {\n"
           "  controller->SetFailed(\"Method Count() not implemented.\");\n"
           "  done->Run();\n",
           // Dispatch checks the message types.
           "    case 0:\n      this->Find(\n          controller,\n"
           "          ::orvane::kestrium::DownCastMessage<::sv::Query>(request),\n"
           "          ::orvane::kestrium::DownCastMessage<::sv::Hits>(response),\n",
           "  KESTRIUM_CHECK(method->service() == descriptor())\n",
           "    case 1:\n      return ::sv::Query::default_instance();\n",
           "      owns_channel_(ownership == "
           "::orvane::kestrium::Service::STUB_OWNS_CHANNEL) {}\n",
           "  if (owns_channel_) delete channel_;\n",
           "  channel_->CallMethod(descriptor()->method(1), controller, request,\n",
       }) {
    EXPECT_THAT(cc, HasSubstr(text));
  }
}

// A service without methods still dispatches (to the fatal default only) and
// leaves no parameter unused.
TEST_F(ServiceGeneratorTest, ServiceWithoutMethods) {
  ASSERT_NE(file_, nullptr);
  // Service 0 is `Other`, whose body in the schema is empty.
  const std::string cc = Print(0, false);
  EXPECT_THAT(cc, HasSubstr("  (void)controller;\n"));
  // The search covers the whole source, so it rules out a case in CallMethod and in both prototype
  // getters.
  EXPECT_THAT(cc, Not(HasSubstr("case 0:")));
  EXPECT_THAT(cc, HasSubstr("return ::file_level_service_descriptors_svc_2ekest[0];"));
}

}  // namespace
}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
