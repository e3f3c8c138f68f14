// The plug-in protocol's classes: registered with the generated pool and
// factory from libkestc, and usable where <sys/sysmacros.h> defines `major`
// and `minor` as macros (it is included first on purpose).
#include <sys/sysmacros.h>

#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/message.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

// Compares descriptors by address, not by content: the generated classes must use the very objects
// that the generated pool hands out, since an equal copy in another pool would not work with their
// reflection.
TEST(PluginKestTest, ClassesAreInTheGeneratedPoolAndFactory) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const FileDescriptor* file =
      pool->FindFileByName("orvane/kestrium/compiler/plugin.kest");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "orvane.kestrium.compiler");
  // The count is asserted first because `dependency(0)` needs at least one entry.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0), FileDescriptorKest::descriptor()->file());

  const Descriptor* request =
      pool->FindMessageTypeByName("orvane.kestrium.compiler.CodeGeneratorRequest");
  EXPECT_EQ(request, CodeGeneratorRequest::descriptor());
  EXPECT_EQ(request->file(), file);
  // The factory must return the class's own default instance; a dynamic message built for the same
  // descriptor would have a different address and fail here.
  EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(request),
            &CodeGeneratorRequest::default_instance());
  // Fields of types from descriptor.kest link to the runtime's own types.
  EXPECT_EQ(request->FindFieldByName("kest_file")->message_type(),
            FileDescriptorKest::descriptor());
  EXPECT_EQ(CodeGeneratorResponse_File::descriptor()
                ->FindFieldByName("generated_code_info")
                ->message_type(),
            GeneratedCodeInfo::descriptor());
  // The enum is nested in the message, so its full name in the pool includes
  // `CodeGeneratorResponse`.
  EXPECT_EQ(CodeGeneratorResponse::Feature_descriptor(),
            pool->FindEnumTypeByName(
                "orvane.kestrium.compiler.CodeGeneratorResponse.Feature"));
}

// Sends both messages through their serialized form, then reads them back through accessors, debug
// text and reflection.
TEST(PluginKestTest, RequestAndResponseRoundTrip) {
  CodeGeneratorRequest request;
  request.add_file_to_generate("a.kest");
  request.set_parameter("x=1");
  // Uses the runtime's own descriptor.kest as the embedded file, which gives the round trip a
  // large, real schema to carry.
  FileDescriptorKest::descriptor()->file()->CopyTo(request.add_kest_file());
  request.add_source_file_descriptors()->set_name("a.kest");
  request.mutable_compiler_version()->set_major(6);
  request.mutable_compiler_version()->set_minor(33);
  request.mutable_compiler_version()->set_suffix("-rc1");

  CodeGeneratorRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  // Comparing the bytes of both messages also covers the fields that have no check of their own
  // below, such as the parameter and the source file descriptors.
  EXPECT_EQ(parsed.SerializeAsString(), request.SerializeAsString());
  EXPECT_EQ(parsed.kest_file(0).name(), "orvane/kestrium/descriptor.kest");
  // With the macros of <sys/sysmacros.h> still active, the preprocessor would rewrite these calls
  // of `major()` and `minor()`, so that they compile is part of the test.
  EXPECT_EQ(parsed.compiler_version().major(), 6);
  EXPECT_EQ(parsed.compiler_version().minor(), 33);
  // `patch` was not set above, and it must come back as absent, not as a present zero.
  EXPECT_FALSE(parsed.compiler_version().has_patch());
  EXPECT_EQ(parsed.DebugString(), request.DebugString());

  CodeGeneratorResponse response;
  // The two flags combine to 3, the number expected after parsing.
  response.set_supported_features(
      CodeGeneratorResponse::FEATURE_KEST3_OPTIONAL |
      CodeGeneratorResponse::FEATURE_SUPPORTS_EDITIONS);
  CodeGeneratorResponse::File* chunk = response.add_file();
  chunk->set_name("a.txt");
  chunk->set_insertion_point("here");
  chunk->set_content("text\n");
  GeneratedCodeInfo::Annotation* annotation =
      chunk->mutable_generated_code_info()->add_annotation();
  annotation->add_path(4);
  annotation->set_begin(1);
  annotation->set_end(3);

  CodeGeneratorResponse parsed_response;
  ASSERT_TRUE(parsed_response.ParseFromString(response.SerializeAsString()));
  EXPECT_EQ(parsed_response.supported_features(), 3u);
  // An assertion, since `file(0)` below must not be reached with an empty list.
  ASSERT_EQ(parsed_response.file_size(), 1);
  EXPECT_EQ(parsed_response.file(0).insertion_point(), "here");
  EXPECT_EQ(parsed_response.file(0).generated_code_info().annotation(0).end(),
            3);

  // Reflection reaches the same fields through the generated pool.
  const Reflection* reflection = parsed_response.GetReflection();
  const FieldDescriptor* file_field =
      CodeGeneratorResponse::descriptor()->FindFieldByName("file");
  EXPECT_EQ(reflection->FieldSize(parsed_response, file_field), 1);
  // `GetRepeatedMessage` returns the element as a plain `Message`, so its `content` is read with
  // the element's own reflection and a field of the element's descriptor.
  const Message& element =
      reflection->GetRepeatedMessage(parsed_response, file_field, 0);
  EXPECT_EQ(element.GetReflection()->GetString(
                element, CodeGeneratorResponse_File::descriptor()
                             ->FindFieldByName("content")),
            "text\n");
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
