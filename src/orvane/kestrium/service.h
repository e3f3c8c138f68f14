// The abstract RPC interfaces of generated services.
//
// With the file option `cc_generic_services`, the C++ back end turns every
// service of a schema into an abstract class deriving from `Service`, with
// one virtual method per RPC, and a `CLASS_Stub` subclass that forwards each
// call to an `RpcChannel`. Kestrium itself provides no RPC system: these
// interfaces are what such a system implements (channels, controllers) and
// what it calls (services, through `CallMethod`), so that generated code
// does not depend on any particular one.
//
//   class MyChannel : public RpcChannel { ... sends over the network ... };
//   MyChannel channel;
//   Search_Stub stub(&channel);
//   stub.Find(&controller, &request, &response, done);  // -> channel.CallMethod
//
// A call is asynchronous in form: it may return before the response is
// filled, and `done->Run()` tells the caller it is complete. Objects passed
// to a call (controller, request, response, done) must stay alive until
// then. None of the classes here is thread-safe by itself; an
// implementation says what it allows.

#ifndef ORVANE_KESTRIUM_SERVICE_H_
#define ORVANE_KESTRIUM_SERVICE_H_

#include <string>

#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class Message;
class MethodDescriptor;
class ServiceDescriptor;
class RpcController;

// A callback run once when an asynchronous call completes. Implementations
// decide whether `Run` also deletes the closure.
class KESTRIUM_EXPORT Closure {
 public:
  Closure() = default;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  virtual ~Closure();

  virtual void Run() = 0;
};

// The service side of RPCs: an object whose methods can be called by
// descriptor. Generated service classes implement everything here from the
// schema; the user derives from them and overrides the RPC methods.
class KESTRIUM_EXPORT Service {
 public:
  // Whether a stub deletes its channel when it is destroyed.
  enum ChannelOwnership { STUB_OWNS_CHANNEL, STUB_DOESNT_OWN_CHANNEL };

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  virtual ~Service();

  // The descriptor of this service type.
  virtual const ServiceDescriptor* GetDescriptor() = 0;

  // Calls the RPC `method`, which must be a method of `GetDescriptor()`;
  // `request` and `response` must be of the method's input and output
  // types (generated services stop the process otherwise). The call
  // completes with `done->Run()`; failures are reported through
  // `controller`.
  virtual void CallMethod(const MethodDescriptor* method,
                          RpcController* controller, const Message* request,
                          Message* response, Closure* done) = 0;

  // The default instances of `method`'s input and output types, from which
  // a caller makes (`New`) the messages for `CallMethod`.
  virtual const Message& GetRequestPrototype(
      const MethodDescriptor* method) const = 0;
  virtual const Message& GetResponsePrototype(
      const MethodDescriptor* method) const = 0;
};

// The per-call state and settings of an RPC, implemented by the RPC system.
// The client-side methods may be called before and after a call; the
// server-side ones only by the service while it handles one.
class KESTRIUM_EXPORT RpcController {
 public:
  RpcController() = default;
  RpcController(const RpcController&) = delete;
  RpcController& operator=(const RpcController&) = delete;
  virtual ~RpcController();

  // ---- Client side ----
  // Makes the controller ready for a new call; not during a call.
  virtual void Reset() = 0;
  // After a call: whether it failed; the response is then undefined.
  virtual bool Failed() const = 0;
  // After a failed call: a human-readable description of the failure.
  virtual std::string ErrorText() const = 0;
  // Asks the RPC system to cancel the call; `done` still runs.
  virtual void StartCancel() = 0;

  // ---- Server side ----
  // Makes the call fail with `reason` (Failed() becomes true for the
  // caller).
  virtual void SetFailed(const std::string& reason) = 0;
  // Whether the client asked to cancel the call.
  virtual bool IsCanceled() const = 0;
  // Runs `callback` once when the call is cancelled (at once when it
  // already is); at most once per call.
  virtual void NotifyOnCancel(Closure* callback) = 0;
};

// The client side's line to a service, implemented by the RPC system; a
// generated stub calls every method through it.
class KESTRIUM_EXPORT RpcChannel {
 public:
  RpcChannel() = default;
  RpcChannel(const RpcChannel&) = delete;
  RpcChannel& operator=(const RpcChannel&) = delete;
  virtual ~RpcChannel();

  // Calls `method` of the remote service, as `Service::CallMethod` does.
  virtual void CallMethod(const MethodDescriptor* method,
                          RpcController* controller, const Message* request,
                          Message* response, Closure* done) = 0;
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_SERVICE_H_
