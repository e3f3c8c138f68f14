// The RPC interfaces of generated services, through a service written the
// way the C++ back end prints one (for the file option cc_generic_services),
// with descriptor messages as its request and response types: dispatch by
// descriptor, the not-implemented default, prototypes, and a stub forwarding
// to a channel it may own.

#include "orvane/kestrium/service.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace svctest {

// Filled by the fixture, as assigning a file's descriptors fills its array.
const ServiceDescriptor* test_service_descriptors[1];

// ============================================================================
// The service as printed for
//   service Builder {
//     rpc Parse(FileDescriptorKest) returns (FileDescriptorSet);
//     rpc Other(FileDescriptorSet) returns (FileDescriptorSet);
//   }

class Builder_Stub;

// Gives both RPCs a failing default body, so a derived service overrides only the ones it
// supports. Calls by descriptor enter through `CallMethod`, which maps the method's index to one
// of the virtual methods; the stub below overrides the same methods to go the other way, from a
// typed call to a descriptor call on a channel.
class Builder : public ::orvane::kestrium::Service {
 protected:
  // Protected because the class has no pure virtual method left: this is what keeps a bare
  // `Builder` from being created on its own.
  Builder() = default;

 public:
  using Stub = Builder_Stub;

  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() override;

  // Static, so the stub and the checks in the `const` prototype methods can use it;
  // `GetDescriptor()` is its virtual form.
  static const ::orvane::kestrium::ServiceDescriptor* descriptor();

  virtual void Parse(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorKest* request, ::orvane::kestrium::FileDescriptorSet* response, ::orvane::kestrium::Closure* done);
  virtual void Other(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorSet* request, ::orvane::kestrium::FileDescriptorSet* response, ::orvane::kestrium::Closure* done);

  // implements Service
  const ::orvane::kestrium::ServiceDescriptor* GetDescriptor() override;
  void CallMethod(const ::orvane::kestrium::MethodDescriptor* method,
                  ::orvane::kestrium::RpcController* controller,
                  const ::orvane::kestrium::Message* request,
                  ::orvane::kestrium::Message* response,
                  ::orvane::kestrium::Closure* done) override;
  const ::orvane::kestrium::Message& GetRequestPrototype(
      const ::orvane::kestrium::MethodDescriptor* method) const override;
  const ::orvane::kestrium::Message& GetResponsePrototype(
      const ::orvane::kestrium::MethodDescriptor* method) const override;
};

// Since `CallMethod` is inherited, calling it on a stub dispatches to the overrides here and so
// also ends in the channel.
class Builder_Stub final : public Builder {
 public:
  explicit Builder_Stub(::orvane::kestrium::RpcChannel* channel);
  Builder_Stub(::orvane::kestrium::RpcChannel* channel,
      ::orvane::kestrium::Service::ChannelOwnership ownership);
  Builder_Stub(const Builder_Stub&) = delete;
  Builder_Stub& operator=(const Builder_Stub&) = delete;
  ~Builder_Stub() override;

  ::orvane::kestrium::RpcChannel* channel() { return channel_; }

  // implements Builder
  void Parse(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorKest* request, ::orvane::kestrium::FileDescriptorSet* response, ::orvane::kestrium::Closure* done) override;
  void Other(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorSet* request, ::orvane::kestrium::FileDescriptorSet* response, ::orvane::kestrium::Closure* done) override;

 private:
  ::orvane::kestrium::RpcChannel* channel_;
  // Fixed at construction and read only by the destructor.
  bool owns_channel_;
};

// ----------------------------------------------------------------------------

const ::orvane::kestrium::ServiceDescriptor* Builder::descriptor() {
  ::orvane::kestrium::internal::AssignDescriptors(&::descriptor_table_orvane_2fkestrium_2fdescriptor_2ekest);
  // The slot is written by the `ServiceTest` constructor, not by the call above. It is null until
  // the first fixture exists, and each new fixture points it at a descriptor from its own pool.
  return test_service_descriptors[0];
}

const ::orvane::kestrium::ServiceDescriptor* Builder::GetDescriptor() {
  return descriptor();
}

Builder::~Builder() = default;

// Runs `done` even though the call failed, since a caller learns of completion only through it.
// The failure is set first, so that `done` already sees it. `controller` is dereferenced here and
// must not be null.
void Builder::Parse(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorKest*, ::orvane::kestrium::FileDescriptorSet*, ::orvane::kestrium::Closure* done) {
  controller->SetFailed("Method Parse() not implemented.");
  done->Run();
}

void Builder::Other(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorSet*, ::orvane::kestrium::FileDescriptorSet*, ::orvane::kestrium::Closure* done) {
  controller->SetFailed("Method Other() not implemented.");
  done->Run();
}

void Builder::CallMethod(const ::orvane::kestrium::MethodDescriptor* method,
    ::orvane::kestrium::RpcController* controller,
    const ::orvane::kestrium::Message* request,
    ::orvane::kestrium::Message* response,
    ::orvane::kestrium::Closure* done) {
  // Compares descriptor pointers, not names, so an equally named service built in another pool is
  // refused too. The check has to come before the switch: an index only has meaning within its own
  // service, and index 0 of `Unrelated` would otherwise run `Parse` here.
  KESTRIUM_CHECK(method->service() == descriptor())
      << method->full_name() << " is not a method of "
      << descriptor()->full_name();
  // The index is the position of the `rpc` in the schema, so the case labels must follow the
  // declaration order: `Parse` is 0 and `Other` is 1. The same numbers are used by the two
  // prototype methods and by the stub.
  switch (method->index()) {
    case 0:
      // A virtual call, which is how an override such as `ParseService::Parse` is reached. The
      // casts turn the generic messages into the method's own types and stop the process on a
      // mismatch.
      this->Parse(
          controller,
          ::orvane::kestrium::DownCastMessage<::orvane::kestrium::FileDescriptorKest>(request),
          ::orvane::kestrium::DownCastMessage<::orvane::kestrium::FileDescriptorSet>(response),
          done);
      break;
    case 1:
      this->Other(
          controller,
          ::orvane::kestrium::DownCastMessage<::orvane::kestrium::FileDescriptorSet>(request),
          ::orvane::kestrium::DownCastMessage<::orvane::kestrium::FileDescriptorSet>(response),
          done);
      break;
    default:
      // Reached only if the schema has more methods than the switch has cases, because the check
      // above has already tied `method` to this service.
      KESTRIUM_LOG(FATAL) << "Bad method index; this should never happen.";
      break;
  }
}

const ::orvane::kestrium::Message& Builder::GetRequestPrototype(
    const ::orvane::kestrium::MethodDescriptor* method) const {
  KESTRIUM_CHECK(method->service() == descriptor())
      << method->full_name() << " is not a method of "
      << descriptor()->full_name();
  switch (method->index()) {
    case 0:
      // The shared default instance, not a new message: callers use it only to make their own with
      // `New()`.
      return ::orvane::kestrium::FileDescriptorKest::default_instance();
    case 1:
      return ::orvane::kestrium::FileDescriptorSet::default_instance();
    default:
      KESTRIUM_LOG(FATAL) << "Bad method index; this should never happen.";
      // Gives this path a value to return, as the function returns a reference; the fatal log
      // above ends the process first.
      return *::orvane::kestrium::MessageFactory::generated_factory()->GetPrototype(
          method->input_type());
  }
}

const ::orvane::kestrium::Message& Builder::GetResponsePrototype(
    const ::orvane::kestrium::MethodDescriptor* method) const {
  KESTRIUM_CHECK(method->service() == descriptor())
      << method->full_name() << " is not a method of "
      << descriptor()->full_name();
  switch (method->index()) {
    case 0:
      // Both cases return the same instance because both RPCs answer with a `FileDescriptorSet`.
      return ::orvane::kestrium::FileDescriptorSet::default_instance();
    case 1:
      return ::orvane::kestrium::FileDescriptorSet::default_instance();
    default:
      KESTRIUM_LOG(FATAL) << "Bad method index; this should never happen.";
      return *::orvane::kestrium::MessageFactory::generated_factory()->GetPrototype(
          method->output_type());
  }
}

Builder_Stub::Builder_Stub(::orvane::kestrium::RpcChannel* channel)
    : channel_(channel), owns_channel_(false) {}

Builder_Stub::Builder_Stub(::orvane::kestrium::RpcChannel* channel,
    ::orvane::kestrium::Service::ChannelOwnership ownership)
    : channel_(channel),
      owns_channel_(ownership == ::orvane::kestrium::Service::STUB_OWNS_CHANNEL) {}

// With ownership the channel must come from `new` and must not be used after the stub is gone.
Builder_Stub::~Builder_Stub() {
  if (owns_channel_) delete channel_;
}

// Passes the method's descriptor along with the untouched arguments, so the channel alone decides
// what happens to the response, the controller and `done`. Index 0 must match case 0 of
// `Builder::CallMethod`.
void Builder_Stub::Parse(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorKest* request, ::orvane::kestrium::FileDescriptorSet* response, ::orvane::kestrium::Closure* done) {
  channel_->CallMethod(descriptor()->method(0), controller, request,
                       response, done);
}

void Builder_Stub::Other(::orvane::kestrium::RpcController* controller, const ::orvane::kestrium::FileDescriptorSet* request, ::orvane::kestrium::FileDescriptorSet* response, ::orvane::kestrium::Closure* done) {
  channel_->CallMethod(descriptor()->method(1), controller, request,
                       response, done);
}

}  // namespace svctest

namespace {

using svctest::Builder;
using svctest::Builder_Stub;

// Keeps the last failure until `Reset()`, so a controller reused for several calls still reports
// an earlier failure after a later success. Cancellation is not modelled: requests for it are
// ignored and a callback given to `NotifyOnCancel` does not run.
class TestController : public RpcController {
 public:
  void Reset() override { failed_ = false; reason_.clear(); }
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return reason_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    failed_ = true;
    reason_ = reason;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(Closure*) override {}

 private:
  bool failed_ = false;
  std::string reason_;
};

// `Run` does not delete the closure, so one object can live on the stack and count completions
// over several calls.
class CountingClosure : public Closure {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

// Implements Parse only; Other keeps the printed default.
class ParseService : public Builder {
 public:
  void Parse(RpcController*, const FileDescriptorKest* request,
             FileDescriptorSet* response, Closure* done) override {
    *response->add_file() = *request;
    // Comes last, because the response must be filled by the time the caller is told the call is
    // complete.
    done->Run();
  }
};

// Records the calls it carries; tells a flag when it is destroyed.
class RecordingChannel : public RpcChannel {
 public:
  // `destroyed` must outlive the channel, whose destructor writes through it.
  explicit RecordingChannel(bool* destroyed) : destroyed_(destroyed) {}
  ~RecordingChannel() override { *destroyed_ = true; }
  // Completes each call at once without filling the response; the messages are kept only as
  // addresses, for comparison.
  void CallMethod(const MethodDescriptor* method, RpcController*,
                  const Message* request, Message* response,
                  Closure* done) override {
    methods.push_back(method);
    last_request = request;
    last_response = response;
    done->Run();
  }
  std::vector<const MethodDescriptor*> methods;
  const Message* last_request = nullptr;
  Message* last_response = nullptr;

 private:
  bool* destroyed_;
};

// Builds the schema at run time. The order of its services matters: `Builder` comes first and is
// `service(0)`, `Unrelated` is `service(1)`.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    test::BuildRuntimeSchemas(&pool_);
    const FileDescriptor* file = pool_.BuildFile(test::ParseSchema(
        "svctest.kest", R"kest(
          syntax = "kest3";
          package orvane.kestrium.svctest;
          import "orvane/kestrium/descriptor.kest";
          service Builder {
            rpc Parse(orvane.kestrium.FileDescriptorKest)
                returns (orvane.kestrium.FileDescriptorSet);
            rpc Other(orvane.kestrium.FileDescriptorSet)
                returns (orvane.kestrium.FileDescriptorSet);
          }
          service Unrelated {
            rpc Parse(orvane.kestrium.FileDescriptorKest)
                returns (orvane.kestrium.FileDescriptorSet);
          }
        )kest"));
    EXPECT_NE(file, nullptr);
    // Must happen before a test calls a `Builder` method that needs `descriptor()`, as this slot
    // is what it returns.
    svctest::test_service_descriptors[0] = file->service(0);
    unrelated_ = file->service(1);
  }

  DescriptorPool pool_;
  const ServiceDescriptor* unrelated_ = nullptr;
};

// Drives the service through the `Service` interface alone, as an RPC system would, knowing only
// method descriptors.
TEST_F(ServiceTest, CallMethodDispatchesByDescriptor) {
  ParseService service;
  Service& base = service;
  ASSERT_EQ(base.GetDescriptor(), svctest::test_service_descriptors[0]);
  const MethodDescriptor* parse = base.GetDescriptor()->FindMethodByName("Parse");
  const MethodDescriptor* other = base.GetDescriptor()->FindMethodByName("Other");
  ASSERT_NE(parse, nullptr);
  ASSERT_NE(other, nullptr);

  // Prototypes make the messages of a call.
  EXPECT_EQ(&base.GetRequestPrototype(parse),
            &FileDescriptorKest::default_instance());
  EXPECT_EQ(&base.GetResponsePrototype(parse),
            &FileDescriptorSet::default_instance());
  // `New()` hands over a fresh message, hence the `unique_ptr`; the prototype itself stays
  // unchanged.
  std::unique_ptr<Message> request(base.GetRequestPrototype(parse).New());
  std::unique_ptr<Message> response(base.GetResponsePrototype(parse).New());
  static_cast<FileDescriptorKest*>(request.get())->set_name("a.kest");

  TestController controller;
  CountingClosure done;
  base.CallMethod(parse, &controller, request.get(), response.get(), &done);
  EXPECT_FALSE(controller.Failed());
  EXPECT_EQ(done.runs, 1);
  const auto* set = static_cast<const FileDescriptorSet*>(response.get());
  ASSERT_EQ(set->file_size(), 1);
  EXPECT_EQ(set->file(0).name(), "a.kest");

  // A method the service does not implement fails the call and completes it.
  FileDescriptorSet in, out;
  // Reuses the controller and closure of the first call, so the count below goes from 1 to 2.
  base.CallMethod(other, &controller, &in, &out, &done);
  EXPECT_TRUE(controller.Failed());
  EXPECT_EQ(controller.ErrorText(), "Method Other() not implemented.");
  EXPECT_EQ(done.runs, 2);
}

// `EXPECT_DEATH` runs its statement in a child process, so the objects here are unaffected by it
// and can serve both cases.
TEST_F(ServiceTest, MisuseStopsTheProcess) {
  ParseService service;
  FileDescriptorKest request;
  FileDescriptorSet response;
  TestController controller;
  CountingClosure done;
  // A method of another service would run the wrong RPC.
  EXPECT_DEATH(service.CallMethod(unrelated_->method(0), &controller, &request,
                                  &response, &done),
               "is not a method of orvane.kestrium.svctest.Builder");
  // A request of another type than the method's.
  const MethodDescriptor* parse = service.GetDescriptor()->method(0);
  // `response` stands in for the request. The method belongs to the service, so the descriptor
  // check passes and it is the request cast that stops the process, naming the expected type.
  EXPECT_DEATH(service.CallMethod(parse, &controller, &response, &response,
                                  &done),
               "FileDescriptorKest");
}

TEST_F(ServiceTest, StubForwardsToItsChannelAndMayOwnIt) {
  for (auto ownership :
       {Service::STUB_OWNS_CHANNEL, Service::STUB_DOESNT_OWN_CHANNEL}) {
    bool destroyed = false;
    // A raw pointer, because who deletes the channel differs between the two rounds.
    auto* channel = new RecordingChannel(&destroyed);
    {
      Builder_Stub stub(channel, ownership);
      EXPECT_EQ(stub.channel(), channel);
      FileDescriptorKest request;
      FileDescriptorSet response;
      CountingClosure done;
      // A null controller works here because neither the stub nor `RecordingChannel` touches it.
      stub.Parse(nullptr, &request, &response, &done);
      stub.Other(nullptr, &response, &response, &done);
      // Checked inside the inner scope: in the owning round the channel is gone once the stub is.
      ASSERT_EQ(channel->methods.size(), 2u);
      EXPECT_EQ(channel->methods[0]->name(), "Parse");
      EXPECT_EQ(channel->methods[1]->name(), "Other");
      // `Other` was the last call and was given `response` as its request as well.
      EXPECT_EQ(channel->last_request, &response);
      EXPECT_EQ(done.runs, 2);
    }
    EXPECT_EQ(destroyed, ownership == Service::STUB_OWNS_CHANNEL);
    // In the round without ownership the stub left the channel alive, so the test frees it.
    if (!destroyed) delete channel;
  }
  // The one-argument stub never owns its channel.
  bool destroyed = false;
  // On the stack, so a stub that deleted it would break the test. It is declared after `destroyed`
  // so that it is destroyed first, while the flag still exists.
  RecordingChannel channel(&destroyed);
  { Builder_Stub stub(&channel); }
  EXPECT_FALSE(destroyed);
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
