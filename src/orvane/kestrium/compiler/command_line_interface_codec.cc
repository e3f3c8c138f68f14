// The driver's conversion modes: --encode reads one message in the text
// format on standard input and writes its binary form on standard output,
// --decode does the reverse, and --decode_raw decodes binary of no known
// type, printing its fields by number.
//
// Standard input and output are used through descriptors 0 and 1, which are
// flushed but never closed, so the driver can run again in the same process.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/command_line_interface_internal.h"
#include "orvane/kestrium/compiler/sigpipe_internal.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/text_format.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

// The nesting depth --encode accepts in its text input; deeper input is a
// parse error rather than a deep recursion.
constexpr int kEncodeRecursionLimit = 100;

using cli_internal::PrintErrorLine;

using io_internal::ScopedIgnoreSigpipe;

// Converts between the forms with `type` from `pool`; `type_name` is what
// the command line asked for (for the message when it is missing).
bool Convert(const DescriptorPool* pool, const std::string& type_name,
             bool encode, bool deterministic,
             CommandLineInterface::ErrorPrinter* error_printer) {
  const Descriptor* type = pool->FindMessageTypeByName(type_name);
  if (type == nullptr) {
    PrintErrorLine(absl::StrCat("Type not defined: ", type_name));
    return false;
  }

  DynamicMessageFactory factory(pool);
  // Declared after the factory, so the message goes first.
  std::unique_ptr<Message> message(factory.GetPrototype(type)->New());

  // Covers every write to descriptor 1, the output stream's destructor
  // included.
  ScopedIgnoreSigpipe ignore_sigpipe;
  // Neither stream closes its descriptor (close-on-delete is off).
  io::FileInputStream in(STDIN_FILENO);
  io::FileOutputStream out(STDOUT_FILENO);

  bool parsed;
  if (encode) {
    TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    parser.RecordErrorsTo(error_printer);
    parser.SetRecursionLimit(kEncodeRecursionLimit);
    parsed = parser.Parse(&in, message.get());
  } else {
    parsed = message->ParsePartialFromZeroCopyStream(&in);
  }
  // A failed read of standard input is not the end of the input: what was
  // read is incomplete.
  if (!parsed || in.GetErrno() != 0) {
    PrintErrorLine("Failed to parse input.");
    return false;
  }

  if (!message->IsInitialized()) {
    PrintErrorLine(
        absl::StrCat("warning:  Input message is missing required fields:  ",
                     message->InitializationErrorString()));
  }

  bool written;
  if (encode) {
    io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(deterministic);
    written = message->SerializePartialToCodedStream(&coded) &&
              !coded.HasError();
    // The coded stream hands back its unused buffer when destroyed, before
    // the flush below.
  } else {
    written = TextFormat::Print(*message, &out);
  }
  // The last buffer reaches the descriptor only here, so a full disk or a
  // closed pipe may show only in the flush.
  written = out.Flush() && written;
  if (!written) {
    PrintErrorLine("output: I/O error.");
    return false;
  }
  return true;
}

}  // namespace

bool CommandLineInterface::EncodeOrDecode(const DescriptorPool* pool) {
  const bool encode = mode_ == RunMode::kEncode;
  // Text parse errors are reported under the name "input"; outside `Run`
  // there is no printer of the run, so one of our own serves.
  std::unique_ptr<ErrorPrinter> own_printer;
  ErrorPrinter* error_printer = error_printer_.get();
  if (error_printer == nullptr) {
    own_printer = std::make_unique<ErrorPrinter>(error_format_);
    error_printer = own_printer.get();
  }
  // --decode_raw: every field of the input lands in the unknown fields of a
  // message without fields, which the text printer prints by number.
  if (codec_type_.empty()) {
    DescriptorPool empty_pool;
    FileDescriptorKest file;
    file.set_name("empty_message.kest");
    file.add_message_type()->set_name("EmptyMessage");
    KESTRIUM_CHECK(empty_pool.BuildFile(file) != nullptr);
    return Convert(&empty_pool, "EmptyMessage", encode, deterministic_output_,
                   error_printer);
  }
  return Convert(pool, codec_type_, encode, deterministic_output_,
                 error_printer);
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
