/*
 * Turns one service descriptor into C++ text by joining whole fragments and handing them to an
 * io::Printer. GenerateImplementation defines the members that GenerateDeclarations declares, so
 * both must work from the same descriptor and names; shared helpers spell the method names and
 * parameter lists, which keeps the two texts in agreement. RPC methods are walked in descriptor
 * order, and the loop index becomes part of the printed code. There a stub call passes
 * descriptor()->method(i) to the channel, while CallMethod switches on method->index() to reach
 * the virtual method with that number. Printing changes nothing in the generator itself.
 */
#include "orvane/kestrium/compiler/cpp/service.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

namespace {
// The leading "::" makes printed names resolve from the global namespace, even inside a package
// that has a nested namespace called orvane.
constexpr absl::string_view kKs = "::orvane::kestrium";
}  // namespace

// The descriptor is kept as a pointer, so it must outlive the generator; the names are moved in
// and owned.
ServiceGenerator::ServiceGenerator(const ServiceDescriptor* descriptor,
                                   int index, ServiceNames names)
    : descriptor_(descriptor), index_(index), names_(std::move(names)) {}

// An unset std::function compares equal to nullptr, and calling it would throw, hence the test.
// qualified_class_name has no such fallback and must be set for a service that has methods.
std::string ServiceGenerator::MethodName(const MethodDescriptor* method) const {
  return names_.method_name != nullptr ? names_.method_name(method)
                                       : std::string(method->name());
}

// The controller and the closure keep their names even when `named` is false, because the default
// bodies call SetFailed and Run on them. For messages ::pkg::A and ::pkg::B the middle of the list
// is then "const ::pkg::A*, ::pkg::B*".
std::string ServiceGenerator::Parameters(const MethodDescriptor* method,
                                         bool named) const {
  return absl::StrCat(
      kKs, "::RpcController* controller, const ",
      names_.qualified_class_name(method->input_type()), "*",
      named ? " request" : "", ", ",
      names_.qualified_class_name(method->output_type()), "*",
      named ? " response" : "", ", ", kKs, "::Closure* done");
}

// The stub is declared ahead of the service class because the alias `Stub` names it there, and it
// is defined afterwards because it derives from that class. The service's constructor is
// protected, so an object can be made only through a derived class.
void ServiceGenerator::GenerateDeclarations(io::Printer* printer) const {
  const std::string& cls = names_.class_name;
  // The separating space belongs to the macro text, so an empty macro gives "class Search" with a
  // single space.
  const std::string exp =
      names_.export_macro.empty() ? "" : absl::StrCat(names_.export_macro, " ");
  std::string methods;
  std::string stub_methods;
  // One pass fills both lists, so each `virtual` declaration has an `override` with the same name
  // and parameters. If the two differed, the printed stub would not compile.
  for (int i = 0; i < descriptor_->method_count(); ++i) {
    const MethodDescriptor* method = descriptor_->method(i);
    absl::StrAppend(&methods, "  virtual void ", MethodName(method), "(",
                    Parameters(method, true), ");\n");
    absl::StrAppend(&stub_methods, "  void ", MethodName(method), "(",
                    Parameters(method, true), ") override;\n");
  }
  printer->Print(absl::StrCat(
      "class ", exp, cls, "_Stub;\n",
      "\n",
      "class ", exp, cls, " : public ", kKs, "::Service {\n",
      " protected:\n",
      "  ", cls, "() = default;\n",
      "\n",
      " public:\n",
      "  using Stub = ", cls, "_Stub;\n",
      "\n",
      "  ", cls, "(const ", cls, "&) = delete;\n",
      "  ", cls, "& operator=(const ", cls, "&) = delete;\n",
      "  ~", cls, "() override;\n",
      "\n",
      "  static const ", kKs, "::ServiceDescriptor* descriptor();\n",
      "\n",
      methods,
      "\n",
      "  // implements Service\n",
      "  const ", kKs, "::ServiceDescriptor* GetDescriptor() override;\n",
      "  void CallMethod(const ", kKs, "::MethodDescriptor* method,\n",
      "                  ", kKs, "::RpcController* controller,\n",
      "                  const ", kKs, "::Message* request,\n",
      "                  ", kKs, "::Message* response,\n",
      "                  ", kKs, "::Closure* done) override;\n",
      "  const ", kKs, "::Message& GetRequestPrototype(\n",
      "      const ", kKs, "::MethodDescriptor* method) const override;\n",
      "  const ", kKs, "::Message& GetResponsePrototype(\n",
      "      const ", kKs, "::MethodDescriptor* method) const override;\n",
      "};\n",
      "\n",
      "class ", exp, cls, "_Stub final : public ", cls, " {\n",
      " public:\n",
      "  explicit ", cls, "_Stub(", kKs, "::RpcChannel* channel);\n",
      "  ", cls, "_Stub(", kKs, "::RpcChannel* channel,\n",
      "      ", kKs, "::Service::ChannelOwnership ownership);\n",
      "  ", cls, "_Stub(const ", cls, "_Stub&) = delete;\n",
      "  ", cls, "_Stub& operator=(const ", cls, "_Stub&) = delete;\n",
      "  ~", cls, "_Stub() override;\n",
      "\n",
      "  ", kKs, "::RpcChannel* channel() { return channel_; }\n",
      "\n",
      "  // implements ", cls, "\n",
      stub_methods,
      "\n",
      " private:\n",
      "  ", kKs, "::RpcChannel* channel_;\n",
      "  bool owns_channel_;\n",
      "};\n"));
}

// Prints GetRequestPrototype or GetResponsePrototype; the flag picks the function name, the
// message type of each case and the accessor used in the default branch. The printed function
// checks the method's service first, since an index means something only within its own service.
void ServiceGenerator::GeneratePrototype(io::Printer* printer,
                                         bool request) const {
  const std::string& cls = names_.class_name;
  const char* which = request ? "Request" : "Response";
  std::string cases;
  // The case label is the method's position in the service, the value that method->index() is
  // compared with. A service without methods leaves the list empty, and the printed switch has
  // only its default.
  for (int i = 0; i < descriptor_->method_count(); ++i) {
    const MethodDescriptor* method = descriptor_->method(i);
    absl::StrAppend(&cases, "    case ", i, ":\n", "      return ",
                    names_.qualified_class_name(request ? method->input_type()
                                                        : method->output_type()),
                    "::default_instance();\n");
  }
  // The return after the fatal log gives the printed function, which is not void, a value on its
  // default path too.
  printer->Print(absl::StrCat(
      "const ", kKs, "::Message& ", cls, "::Get", which, "Prototype(\n",
      "    const ", kKs, "::MethodDescriptor* method) const {\n",
      "  KESTRIUM_CHECK(method->service() == descriptor())\n",
      "      << method->full_name() << \" is not a method of \"\n",
      "      << descriptor()->full_name();\n",
      "  switch (method->index()) {\n",
      cases,
      "    default:\n",
      "      KESTRIUM_LOG(FATAL) << \"Bad method index; this should never "
      "happen.\";\n",
      "      return *", kKs, "::MessageFactory::generated_factory()->GetPrototype(\n",
      "          method->", request ? "input" : "output", "_type());\n",
      "  }\n",
      "}\n",
      "\n"));
}

// Prints the descriptor accessors, the default RPC bodies, CallMethod, the prototype getters and
// then the stub. With no methods, nothing in the printed CallMethod would use the controller,
// messages or closure, so "(void)" statements are added for them. The printed stub deletes its
// channel only if it was built with STUB_OWNS_CHANNEL; the constructor with one argument leaves
// ownership with the caller.
void ServiceGenerator::GenerateImplementation(io::Printer* printer) const {
  const std::string& cls = names_.class_name;
  // AssignDescriptors comes before the array is read because assigning the descriptors is what
  // fills the array. The index is printed as a literal: the second service of a file returns
  // element [1].
  printer->Print(absl::StrCat(
      "const ", kKs, "::ServiceDescriptor* ", cls, "::descriptor() {\n",
      "  ", kKs, "::internal::AssignDescriptors(&", names_.descriptor_table,
      ");\n",
      "  return ", names_.service_descriptors, "[", index_, "];\n",
      "}\n",
      "\n",
      "const ", kKs, "::ServiceDescriptor* ", cls, "::GetDescriptor() {\n",
      "  return descriptor();\n",
      "}\n",
      "\n",
      cls, "::~", cls, "() = default;\n",
      "\n"));

  // The default methods: the call fails as not implemented.
  std::string dispatch;
  // Each round prints a default body at once but only collects the matching case, since the cases
  // belong inside CallMethod, which is printed after the loop.
  for (int i = 0; i < descriptor_->method_count(); ++i) {
    const MethodDescriptor* method = descriptor_->method(i);
    const std::string name = MethodName(method);
    // The message carries the schema's name for the method, while the function uses the possibly
    // adjusted C++ name. SetFailed comes before Run so that the closure already finds the call
    // failed; without Run, a caller waiting for the closure would never be told.
    printer->Print(absl::StrCat(
        "void ", cls, "::", name, "(", Parameters(method, false), ") {\n",
        "  controller->SetFailed(\"Method ", method->name(),
        "() not implemented.\");\n",
        "  done->Run();\n",
        "}\n",
        "\n"));
    // The explicit `this->` forces a member lookup: an RPC named "done" or "request" would
    // otherwise resolve to the CallMethod parameter of that name. The call is virtual, so it
    // reaches a derived class's override. CallMethod receives plain Message pointers, hence the
    // casts to the method's own types.
    absl::StrAppend(
        &dispatch, "    case ", i, ":\n", "      this->", name, "(\n",
        "          controller,\n", "          ", kKs, "::DownCastMessage<",
        names_.qualified_class_name(method->input_type()), ">(request),\n",
        "          ", kKs, "::DownCastMessage<",
        names_.qualified_class_name(method->output_type()),
        ">(response),\n", "          done);\n", "      break;\n");
  }

  // Dispatch by method; a method of another service is a caller's mistake
  // that would otherwise run the wrong RPC.
  printer->Print(absl::StrCat(
      "void ", cls, "::CallMethod(const ", kKs, "::MethodDescriptor* method,\n",
      "    ", kKs, "::RpcController* controller,\n",
      "    const ", kKs, "::Message* request,\n",
      "    ", kKs, "::Message* response,\n",
      "    ", kKs, "::Closure* done) {\n",
      "  KESTRIUM_CHECK(method->service() == descriptor())\n",
      "      << method->full_name() << \" is not a method of \"\n",
      "      << descriptor()->full_name();\n",
      descriptor_->method_count() == 0
          ? "  (void)controller;\n  (void)request;\n  (void)response;\n"
            "  (void)done;\n"
          : "",
      "  switch (method->index()) {\n",
      dispatch,
      "    default:\n",
      "      KESTRIUM_LOG(FATAL) << \"Bad method index; this should never "
      "happen.\";\n",
      "      break;\n",
      "  }\n",
      "}\n",
      "\n"));
  // For `rpc Find(Query) returns (Hits)` as method 0, the first call prints a case 0 returning
  // Query's default instance and the second a case 0 returning that of Hits.
  GeneratePrototype(printer, /*request=*/true);
  GeneratePrototype(printer, /*request=*/false);

  // The stub forwards every call to its channel.
  printer->Print(absl::StrCat(
      cls, "_Stub::", cls, "_Stub(", kKs, "::RpcChannel* channel)\n",
      "    : channel_(channel), owns_channel_(false) {}\n",
      "\n",
      cls, "_Stub::", cls, "_Stub(", kKs, "::RpcChannel* channel,\n",
      "    ", kKs, "::Service::ChannelOwnership ownership)\n",
      "    : channel_(channel),\n",
      "      owns_channel_(ownership == ", kKs,
      "::Service::STUB_OWNS_CHANNEL) {}\n",
      "\n",
      cls, "_Stub::~", cls, "_Stub() {\n",
      "  if (owns_channel_) delete channel_;\n",
      "}\n",
      "\n"));
  // The stub inherits the static descriptor(), so the method it passes on belongs to this service
  // and satisfies the service check in the printed CallMethod. The index must be the method's
  // position here too, or the channel would be given a different RPC.
  for (int i = 0; i < descriptor_->method_count(); ++i) {
    const MethodDescriptor* method = descriptor_->method(i);
    printer->Print(absl::StrCat(
        "void ", cls, "_Stub::", MethodName(method), "(",
        Parameters(method, true), ") {\n",
        "  channel_->CallMethod(descriptor()->method(", i,
        "), controller, request,\n", "                       response, done);\n",
        "}\n",
        "\n"));
  }
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
