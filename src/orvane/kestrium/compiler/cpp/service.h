// Printing the generic service classes of a schema's services.
//
// For a file with the option `cc_generic_services`, every service becomes an
// abstract class deriving from `::orvane::kestrium::Service`
// ("orvane/kestrium/service.h") with one virtual method per RPC, and a
// `CLASS_Stub` that forwards every call to an `RpcChannel`. The default RPC
// methods fail the call through the controller ("Method NAME() not
// implemented.") and complete it; requests and responses are checked to be of
// the method's types before they reach a method.
//
// Services need descriptors and full messages: they are printed only for
// files that are not lite. The printed source uses `KESTRIUM_CHECK` and
// `KESTRIUM_LOG` ("orvane/kestrium/stubs/logging.h"), `AssignDescriptors`
// ("orvane/kestrium/generated_message_reflection.h") and `MessageFactory`
// ("orvane/kestrium/message.h"); the file generator includes them.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_SERVICE_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_SERVICE_H_

#include <functional>
#include <string>

#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/io/printer.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// How the file generator names what the service classes refer to. Each
// string is C++ text valid at the namespace of the service's package.
struct ServiceNames {
  // The service's class, e.g. "Search" (its stub is CLASS + "_Stub").
  std::string class_name;
  // The export macro of the file's declarations; empty for none.
  std::string export_macro;
  // The file's `DescriptorTable` object, e.g. "::descriptor_table_a_2ekest".
  std::string descriptor_table;
  // The file's array of service descriptors (filled when the descriptors are
  // assigned), e.g. "::file_level_service_descriptors_a_2ekest".
  std::string service_descriptors;
  // The qualified class of a message type, e.g. "::pkg::Request".
  std::function<std::string(const Descriptor*)> qualified_class_name;
  // Optional. The C++ name of an RPC method (the back end's keyword-checked
  // form); unset means the method's own name.
  std::function<std::string(const MethodDescriptor*)> method_name;
};

// Prints one service's classes. `index` is the service's index in its file
// (its position in the service descriptor array). The object only reads its
// inputs and may print any number of times.
class KESTRIUM_EXPORT ServiceGenerator {
 public:
  ServiceGenerator(const ServiceDescriptor* descriptor, int index,
                   ServiceNames names);

  // The class declarations, for the header inside the package namespace.
  void GenerateDeclarations(io::Printer* printer) const;

  // The member definitions, for the source inside the package namespace.
  void GenerateImplementation(io::Printer* printer) const;

 private:
  std::string MethodName(const MethodDescriptor* method) const;
  // The parameter list of an RPC method; `named` false leaves the request
  // and response unnamed (for bodies that do not use them).
  std::string Parameters(const MethodDescriptor* method, bool named) const;
  void GeneratePrototype(io::Printer* printer, bool request) const;

  const ServiceDescriptor* descriptor_;
  int index_;
  ServiceNames names_;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_SERVICE_H_
