// The interface through which building a schema file into a descriptor pool
// reports its problems.
//
// `DescriptorPoolErrorCollector` receives one call per problem, naming the
// file, the offending element, the descriptor message (the
// `FileDescriptorKest` or one of its sub-messages) that holds the offending
// definition, and which part of that definition is wrong (`ErrorLocation`).
// A caller that parsed the file from text can turn the message and location
// back into a line and column with `compiler::SourceLocationTable`.
//
// The descriptor pool refers to this class as `DescriptorPool::ErrorCollector`;
// both names denote the same type.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_ERROR_COLLECTOR_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_ERROR_COLLECTOR_H_

#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class Message;

// Receives the errors and warnings of a descriptor build. Implementations are
// called from the thread that runs the build; the pool does not own them.
class KESTRIUM_EXPORT DescriptorPoolErrorCollector {
 public:
  // Which part of a definition a problem concerns. The numbering is part of
  // the interface.
  enum ErrorLocation {
    NAME = 0,           // The element's name, or a name conflict.
    NUMBER = 1,         // A field or enum value number, or a range.
    TYPE = 2,           // A field's type.
    EXTENDEE = 3,       // The type an extension extends.
    DEFAULT_VALUE = 4,  // A field's default value.
    INPUT_TYPE = 5,     // A method's input type.
    OUTPUT_TYPE = 6,    // A method's output type.
    OPTION_NAME = 7,    // The name in an option assignment.
    OPTION_VALUE = 8,   // The value in an option assignment.
    IMPORT = 9,         // An import statement.
    EDITIONS = 10,      // The syntax or edition statement.
    OTHER = 11,         // Anything else.
  };

  DescriptorPoolErrorCollector() = default;
  virtual ~DescriptorPoolErrorCollector();

  DescriptorPoolErrorCollector(const DescriptorPoolErrorCollector&) = delete;
  DescriptorPoolErrorCollector& operator=(const DescriptorPoolErrorCollector&) =
      delete;

  // Records an error in the file `filename`. `element_name` is the full name
  // of the offending element (or of another name the message refers to);
  // `descriptor` is the descriptor message holding the definition (for
  // example the `FieldDescriptorKest` of a field, or the declared
  // `FeatureSet` for a problem of feature lifetimes), valid only during the
  // call.
  virtual void RecordError(absl::string_view filename,
                           absl::string_view element_name,
                           const Message* descriptor, ErrorLocation location,
                           absl::string_view message) = 0;

  // Records a warning; the arguments are those of `RecordError`. The default
  // ignores it.
  virtual void RecordWarning(absl::string_view /*filename*/,
                             absl::string_view /*element_name*/,
                             const Message* /*descriptor*/,
                             ErrorLocation /*location*/,
                             absl::string_view /*message*/) {}

  // The enumerator's name ("NAME", "NUMBER", ...), or "UNKNOWN" for a value
  // outside the enumeration.
  static absl::string_view ErrorLocationName(ErrorLocation location);
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_ERROR_COLLECTOR_H_
