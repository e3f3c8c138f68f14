// Building a file: symbols and scopes, the elements of each kind, default
// values, numbers and ranges, cross-links, and the entry point.

#include "orvane/kestrium/descriptor_builder_impl.h"

namespace orvane {
namespace kestrium {

using ErrorLocation = DescriptorPool::ErrorCollector::ErrorLocation;
using internal::Symbol;

// ===========================================================================
// DeferredValidation

// ===========================================================================
// DeferredValidation

DescriptorPool::DeferredValidation::DeferredValidation(
    const DescriptorPool* pool, ErrorCollector* error_collector)
    : pool_(pool), error_collector_(error_collector) {}

// Entries still queued here would mean features that nobody checked, so an owner that calls Add
// must also call Validate before letting go. Validate empties the queue even when it finds errors,
// so a failed validation does not trip the check.
DescriptorPool::DeferredValidation::~DeferredValidation() {
  KESTRIUM_CHECK(entries_.empty())
      << "DeferredValidation destroyed with unvalidated features";
}

// Queues the pointers without reading them: the file, the name and the feature set must all stay
// alive until Validate has run.
void DescriptorPool::DeferredValidation::Add(const FileDescriptor* file,
                                             const std::string* element_name,
                                             const FeatureSet* declared) {
  entries_.push_back({file, element_name, declared});
}

// Works through the whole queue rather than stopping at the first problem, so one call reports
// everything. Errors make the result false; warnings are passed on but leave it true.
bool DescriptorPool::DeferredValidation::Validate() {
  if (entries_.empty()) return true;
  std::vector<Entry> entries;
  // Moving the queue into a local empties entries_ before the checks start, so each entry is
  // validated once and the destructor's check holds whatever the outcome.
  entries.swap(entries_);
  // Runs with the pool's mutex (if any) held by the caller, so the pool's
  // own definition is read from its tables directly. A pool without the
  // descriptor schema uses the generated pool's definition through that
  // pool's (locking) lookups.
  const Descriptor* feature_set =
      pool_->InternalFindSymbol("orvane.kestrium.FeatureSet", false)
          .descriptor();
  // Remembers which pool the definition came from, since that decides below whether the variant
  // for an already locked pool or the ordinary one is called.
  const bool own_definition = feature_set != nullptr;
  // The generated pool cannot fall back on itself: it has just been searched, and its locking
  // lookup would ask for a mutex the caller may already hold. In that case feature_set stays null.
  if (feature_set == nullptr &&
      pool_ != DescriptorPool::internal_generated_pool()) {
    feature_set = DescriptorPool::generated_pool()->FindMessageTypeByName(
        "orvane.kestrium.FeatureSet");
  }
  bool ok = true;
  for (const Entry& entry : entries) {
    FeatureResolver::ValidationResults results =
        own_definition
            ? internal::ValidateFeatureLifetimesLocked(
                  entry.file->edition(), *entry.declared, feature_set)
            : FeatureResolver::ValidateFeatureLifetimes(
                  entry.file->edition(), *entry.declared, feature_set);
    for (const std::string& error : results.errors) {
      ok = false;
      // Without a collector the problems go to the log, and the return value is then the caller's
      // sign of failure.
      if (error_collector_ != nullptr) {
        error_collector_->RecordError(entry.file->name(), *entry.element_name,
                                      entry.declared, ErrorLocation::NAME,
                                      error);
      } else {
        KESTRIUM_LOG(ERROR) << *entry.element_name << ": " << error;
      }
    }
    for (const std::string& warning : results.warnings) {
      if (error_collector_ != nullptr) {
        error_collector_->RecordWarning(entry.file->name(), *entry.element_name,
                                        entry.declared, ErrorLocation::NAME,
                                        warning);
      } else {
        KESTRIUM_LOG(WARNING) << *entry.element_name << ": " << warning;
      }
    }
  }
  return ok;
}

namespace internal {
namespace {

// Compared with ">", so a package name of 511 characters is accepted and one of 512 is refused.
constexpr int kPackageNameLimit = 511;
// Counts dots, not components: a package with 100 dots, and so 101 components, still passes. The
// check runs before AddPackage, whose recursion goes one level deeper per component.
constexpr int kPackageDepthLimit = 100;
constexpr int kMaxFieldsPerMessage = 65535;
// Bounds the five names of one field taken together, with one more counted for each, not any
// single name.
constexpr int kNameTableLimit = 65535;

// The well-known types, by full name.
int WellKnownTypeOf(absl::string_view full_name) {
  // Searched linearly, which is cheap enough because the prefix test below turns away names from
  // other packages before the table is touched.
  static constexpr struct {
    absl::string_view name;
    Descriptor::WellKnownType type;
  } kTypes[] = {
      {"orvane.kestrium.DoubleValue", Descriptor::WELLKNOWNTYPE_DOUBLEVALUE},
      {"orvane.kestrium.FloatValue", Descriptor::WELLKNOWNTYPE_FLOATVALUE},
      {"orvane.kestrium.Int64Value", Descriptor::WELLKNOWNTYPE_INT64VALUE},
      {"orvane.kestrium.UInt64Value", Descriptor::WELLKNOWNTYPE_UINT64VALUE},
      {"orvane.kestrium.Int32Value", Descriptor::WELLKNOWNTYPE_INT32VALUE},
      {"orvane.kestrium.UInt32Value", Descriptor::WELLKNOWNTYPE_UINT32VALUE},
      {"orvane.kestrium.StringValue", Descriptor::WELLKNOWNTYPE_STRINGVALUE},
      {"orvane.kestrium.BytesValue", Descriptor::WELLKNOWNTYPE_BYTESVALUE},
      {"orvane.kestrium.BoolValue", Descriptor::WELLKNOWNTYPE_BOOLVALUE},
      {"orvane.kestrium.Any", Descriptor::WELLKNOWNTYPE_ANY},
      {"orvane.kestrium.FieldMask", Descriptor::WELLKNOWNTYPE_FIELDMASK},
      {"orvane.kestrium.Duration", Descriptor::WELLKNOWNTYPE_DURATION},
      {"orvane.kestrium.Timestamp", Descriptor::WELLKNOWNTYPE_TIMESTAMP},
      {"orvane.kestrium.Value", Descriptor::WELLKNOWNTYPE_VALUE},
      {"orvane.kestrium.ListValue", Descriptor::WELLKNOWNTYPE_LISTVALUE},
      {"orvane.kestrium.Struct", Descriptor::WELLKNOWNTYPE_STRUCT},
  };
  if (!absl::StartsWith(full_name, "orvane.kestrium.")) {
    return Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
  }
  // A name in the right package that is not in the table, such as one of the options messages,
  // falls through to UNSPECIFIED.
  for (const auto& t : kTypes) {
    if (t.name == full_name) return t.type;
  }
  return Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
}

// Base-0 integer conversion of a default value, the whole text consumed.
template <typename T>
bool ParseIntegerDefault(const std::string& text, T* out) {
  // Base 0 lets the prefix choose the base: "31", "0x1F" and "037" all give 31. Empty text is
  // refused up front because the conversion would consume nothing and the end test below would
  // then pass.
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  // The conversion functions set errno on overflow but do not clear it on success, so a stale
  // ERANGE from earlier code would make a good value look out of range.
  errno = 0;
  if (std::numeric_limits<T>::is_signed) {
    // Converted in the widest signed type and then compared with the limits of T. For a 32-bit T,
    // "2147483648" converts without trouble but exceeds the maximum of 2147483647 and is refused;
    // for a 64-bit T it is ERANGE that catches overflow.
    long long v = std::strtoll(begin, &end, 0);
    if (errno == ERANGE || v < std::numeric_limits<T>::min() ||
        v > std::numeric_limits<T>::max()) {
      return false;
    }
    *out = static_cast<T>(v);
  } else {
    // strtoull accepts a leading "-" and wraps; an unsigned default may not
    // be negative.
    if (text.find('-') != std::string::npos) return false;
    // The maximum of T is the one bound left to test, as the minus sign has been ruled out
    // already.
    unsigned long long v = std::strtoull(begin, &end, 0);
    if (errno == ERANGE || v > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(v);
  }
  // Trailing text makes the parse fail: for "12ab" the conversion stops at "a", two characters in,
  // while the text has four. By then *out has been written, so callers must go by the return
  // value.
  return end == begin + text.size();
}

// Takes the three special values by their exact spelling and leaves the rest to a conversion that
// ignores the locale, so that "1.5" means the same where the decimal separator is a comma.
bool ParseDoubleDefault(const std::string& text, double* out) {
  if (text == "inf") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-inf") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text.empty()) return false;
  char* end = nullptr;
  *out = io::NoLocaleStrtod(text.c_str(), &end);
  // As with integers, the whole text has to be consumed: "1.5x" is refused although a number was
  // read from it.
  return end == text.c_str() + text.size();
}

// Half-open ranges [start, end) of numbers, indexed so that the ranges
// meeting a query range are found in time proportional to the answer (times
// a logarithm) rather than to the number of ranges. Bounds are 64-bit so
// that inclusive ends can be made exclusive. Ranges with end <= start are
// kept: the overlap test below is the one the error rules use, and such a
// range can still meet one that encloses it.
class RangeIndex {
 public:
  // The bounds callback turns one element into a [start, end) pair, which lets message ranges
  // (exclusive end) and enum ranges (inclusive end) share the class: the enum caller adds one to
  // its end.
  template <typename Ranges, typename Bounds>
  RangeIndex(int count, const Ranges& ranges, Bounds bounds) {
    sorted_.reserve(count);
    for (int i = 0; i < count; ++i) {
      std::pair<int64_t, int64_t> b = bounds(ranges[i]);
      // Sorting loses the declaration order, so each entry carries its original position. Callers
      // need it to find the matching element in the proto.
      sorted_.push_back({b.first, b.second, i});
    }
    std::stable_sort(
        sorted_.begin(), sorted_.end(),
        [](const Entry& a, const Entry& b) { return a.start < b.start; });
    // A complete binary tree over the sorted ranges holding the largest end
    // below each node; padding leaves end before everything.
    leaves_ = 1;
    while (leaves_ < sorted_.size()) leaves_ *= 2;
    // Laid out as a heap: the root is node 1, the children of node i are 2i and 2i + 1, and sorted
    // range i sits at leaves_ + i. With three ranges leaves_ is 4, the ranges take slots 4 to 6,
    // and slot 7 keeps the smallest value, so that no query enters it.
    max_end_.assign(2 * leaves_, std::numeric_limits<int64_t>::min());
    for (size_t i = 0; i < sorted_.size(); ++i) {
      max_end_[leaves_ + i] = sorted_[i].end;
    }
    // Runs from leaves_ - 1 down to 1, children before parents. With no ranges or a single one
    // leaves_ is 1, the loop body does not run, and the root is itself the leaf.
    for (size_t i = leaves_; i-- > 1;) {
      max_end_[i] = std::max(max_end_[2 * i], max_end_[2 * i + 1]);
    }
  }

  // The indices of the ranges r with r.start < end and r.end > start, in
  // ascending order.
  std::vector<int> Overlapping(int64_t start, int64_t end) const {
    // With the ranges [10, 20), [1, 5) and [3, 30), the query [6, 11) sees all three starts below
    // 11. The leaf of [1, 5) is skipped because 5 <= 6, the other two are collected as 2 and 0,
    // and the final sort returns {0, 2}.
    std::vector<int> out;
    // The ranges starting before `end` are a prefix of the sorted ones; of
    // those, the subtrees whose largest end is too small are skipped.
    const size_t prefix =
        std::lower_bound(sorted_.begin(), sorted_.end(), end,
                         [](const Entry& e, int64_t v) { return e.start < v; }) -
        sorted_.begin();
    struct Node {
      size_t index, lo, hi;  // Covers sorted positions [lo, hi).
    };
    // An explicit stack takes the place of recursion. It stays small, as each step down the tree
    // replaces one node by its two children.
    std::vector<Node> stack;
    if (prefix > 0) stack.push_back({1, 0, leaves_});
    while (!stack.empty()) {
      const Node node = stack.back();
      stack.pop_back();
      // A node is dropped when it begins past the prefix, so that its ranges start too late, or
      // when its largest end is not beyond the start of the query. What survives down to a leaf
      // meets both halves of the overlap condition.
      if (node.lo >= prefix || max_end_[node.index] <= start) continue;
      if (node.hi - node.lo == 1) {
        out.push_back(sorted_[node.lo].index);
        continue;
      }
      const size_t mid = node.lo + (node.hi - node.lo) / 2;
      // The right child goes on first, so that the left one is visited first.
      stack.push_back({2 * node.index + 1, mid, node.hi});
      stack.push_back({2 * node.index, node.lo, mid});
    }
    // Leaves are collected in order of their start; callers report errors in declaration order, so
    // the original indices are sorted again.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Entry {
    int64_t start;
    int64_t end;
    // Position in the array the index was built from, not in sorted_.
    int index;
  };

  std::vector<Entry> sorted_;
  // A power of two, at least 1 and no smaller than the number of ranges; slots from leaves_
  // onwards are the leaves of max_end_.
  size_t leaves_;
  // Slot 0 is unused, since the root is at 1.
  std::vector<int64_t> max_end_;
};

// The smallest `count` positive numbers up to the largest field number that
// lie in none of `taken` (half-open ranges, in any order).
std::vector<int> FreeNumbers(std::vector<std::pair<int64_t, int64_t>> taken,
                             int count) {
  // Sorted by start, the taken ranges can be swept once while candidate moves upwards. For [1, 4),
  // [2, 3) and [6, 7) with a count of 3, the first range moves candidate to 4, the second changes
  // nothing, the third lets 4 and 5 out and moves it to 7, and the last call adds 7: the result is
  // 4, 5, 7.
  std::sort(taken.begin(), taken.end());
  std::vector<int> free;
  int64_t candidate = 1;
  // Hands out candidates up to but not including the limit, and stops as soon as enough are found
  // or the largest field number has been passed.
  auto emit_below = [&](int64_t limit) {
    while (static_cast<int>(free.size()) < count && candidate < limit &&
           candidate <= FieldDescriptor::kMaxNumber) {
      free.push_back(static_cast<int>(candidate++));
    }
  };
  for (const auto& range : taken) {
    if (static_cast<int>(free.size()) >= count) break;
    if (range.second <= range.first) continue;  // Holds no number.
    emit_below(range.first);
    // The maximum matters for nested ranges and for ranges below 1: taking range.second directly
    // would move candidate back onto numbers already passed.
    candidate = std::max(candidate, range.second);
  }
  // Numbers after the last taken range. The limit is out of reach here, so the largest field
  // number ends the loop, and the result may hold fewer than count numbers when the space is
  // nearly full.
  emit_below(std::numeric_limits<int64_t>::max());
  return free;
}

// The options message type of each element kind, as named in the pool.
template <typename OptionsT>
struct OptionsTypeName;
// The type name is turned into a string, so the struct and the schema's message name must match
// letter for letter. The primary template is left undefined, which makes AllocateOptions fail to
// compile for a kind not listed below.
#define KESTRIUM_OPTIONS_NAME(T)                                      \
  template <>                                                         \
  struct OptionsTypeName<T> {                                         \
    static constexpr absl::string_view kName = "orvane.kestrium." #T; \
  };
KESTRIUM_OPTIONS_NAME(FileOptions)
KESTRIUM_OPTIONS_NAME(MessageOptions)
KESTRIUM_OPTIONS_NAME(FieldOptions)
KESTRIUM_OPTIONS_NAME(OneofOptions)
KESTRIUM_OPTIONS_NAME(EnumOptions)
KESTRIUM_OPTIONS_NAME(EnumValueOptions)
KESTRIUM_OPTIONS_NAME(ExtensionRangeOptions)
KESTRIUM_OPTIONS_NAME(ServiceOptions)
KESTRIUM_OPTIONS_NAME(MethodOptions)
#undef KESTRIUM_OPTIONS_NAME

// The descriptor message of an offending element as the error collector
// takes it. The descriptor classes are full messages; null for anything
// else.
const Message* AsDescriptorMessage(const MessageLite& descriptor) {
  // The downcast is valid only for messages that are not lite, so the class data is asked first.
  return descriptor.GetClassData()->is_lite
             ? nullptr
             : static_cast<const Message*>(&descriptor);
}

}  // namespace

// Records the problem and lets the build go on, so that several errors in one file are reported
// together. BuildFileImpl looks at had_errors_ between its stages and gives up there.
void DescriptorBuilder::Impl::AddError(absl::string_view element_name,
                                       const MessageLite& descriptor,
                                       ErrorLocation location,
                                       absl::string_view message) {
  if (error_collector_ == nullptr) {
    // The heading is logged before the first error only. It relies on had_errors_ being set at the
    // very end of this method.
    if (!had_errors_) {
      KESTRIUM_LOG(ERROR) << "Invalid kest descriptor for file \"" << filename_
                          << "\":";
    }
    KESTRIUM_LOG(ERROR) << "  " << element_name << ": " << message;
  } else {
    error_collector_->RecordError(filename_, element_name,
                                  AsDescriptorMessage(descriptor), location,
                                  message);
  }
  had_errors_ = true;
}

// Unlike AddError, leaves had_errors_ alone, so a warning does not make the build fail.
void DescriptorBuilder::Impl::AddWarning(absl::string_view element_name,
                                         const MessageLite& descriptor,
                                         ErrorLocation location,
                                         absl::string_view message) {
  if (error_collector_ == nullptr) {
    KESTRIUM_LOG(WARNING) << element_name << ": " << message;
  } else {
    error_collector_->RecordWarning(filename_, element_name,
                                    AsDescriptorMessage(descriptor), location,
                                    message);
  }
}

// Words the error from what the last LookupSymbolNoPlaceholder left behind in
// possible_undeclared_dependency_ and undefine_resolved_name_. It has to be called right after the
// failed lookup, because another lookup resets both.
void DescriptorBuilder::Impl::AddNotDefinedError(
    absl::string_view element_name, const MessageLite& descriptor,
    ErrorLocation location, absl::string_view undefined_symbol) {
  if (possible_undeclared_dependency_ == nullptr &&
      undefine_resolved_name_.empty()) {
    AddError(element_name, descriptor, location,
             absl::StrCat("\"", undefined_symbol, "\" is not defined."));
  } else if (possible_undeclared_dependency_ != nullptr) {
    // This case comes before the scoping hint: when the symbol exists in a file that is not
    // imported, adding the import is the more useful advice.
    AddError(element_name, descriptor, location,
             absl::StrCat("\"", possible_undeclared_dependency_name_,
                          "\" seems to be defined in \"",
                          possible_undeclared_dependency_->name(),
                          "\", which is not imported by \"", filename_,
                          "\".  To use it here, please add the necessary "
                          "import."));
  } else {
    // Here the first part of the name matched something in an inner scope but the rest was not
    // found in it, so the message shows the full name that was really tried.
    AddError(element_name, descriptor, location,
             absl::StrCat("\"", undefined_symbol, "\" is resolved to \"",
                          undefine_resolved_name_,
                          "\", which is not defined. The innermost scope is "
                          "searched first in name resolution. Consider using a "
                          "leading '.'(i.e., \".",
                          undefined_symbol,
                          "\") to start from the outermost scope."));
  }
}

// ---------------------------------------------------------------------------
// Names and symbols

const std::string* DescriptorBuilder::Impl::AllocateNames(
    absl::string_view name, absl::string_view scope) {
  // The two names lie side by side, the simple one at [0] and the full one at [1]. The descriptors
  // keep the array as all_names_, and the callers read full_name straight from slot 1.
  std::string* names = alloc_->AllocateArray<std::string>(2);
  names[0].assign(name.data(), name.size());
  AppendScoped(scope, name, &names[1]);
  return names;
}

// Reports and returns nothing: the callers go on building with the bad name, and the build fails
// at a later check of had_errors_.
void DescriptorBuilder::Impl::ValidateSymbolName(absl::string_view name,
                                                 absl::string_view full_name,
                                                 const MessageLite& proto) {
  if (name.empty()) {
    AddError(full_name, proto, ErrorLocation::NAME, "Missing name.");
  } else if (!IsIdentifier(name)) {
    AddError(full_name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", name, "\" is not a valid identifier."));
  }
}

// A symbol is entered twice: in the pool's tables under its full name, which is where uniqueness
// is decided, and in the file's tables under its parent and simple name. The result is true only
// if both took it.
bool DescriptorBuilder::Impl::AddSymbol(const std::string& full_name,
                                        const void* parent,
                                        const std::string& name,
                                        const MessageLite& proto,
                                        Symbol symbol) {
  // A null parent means the symbol is in the file's top scope.
  if (parent == nullptr) parent = file_;
  // Tested before either table is touched, so a name with an embedded null character is not
  // registered at all.
  if (full_name.find('\0') != std::string::npos) {
    AddError(full_name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", full_name, "\" contains null character."));
    return false;
  }
  if (tables_->AddSymbol(full_name, symbol)) {
    if (!file_tables_->AddAliasUnderParent(parent, name, symbol)) {
      // Only enum values and their aliases can clash here; the symbol table
      // has caught every other case.
      if (symbol.type() != Symbol::ENUM_VALUE) {
        KESTRIUM_LOG(DFATAL) << "\"" << full_name
                             << "\" not previously defined in symbols_by_name_,"
                                " but was defined in symbols_by_parent_.";
      }
      return false;
    }
    return true;
  }
  // The full name was taken, so the wording depends on who holds it: the file being built, or
  // another file, which the message then names.
  const FileDescriptor* other_file = tables_->FindSymbol(full_name).GetFile();
  if (other_file == file_) {
    absl::string_view scope = ParentScope(full_name);
    if (scope.empty()) {
      AddError(full_name, proto, ErrorLocation::NAME,
               absl::StrCat("\"", full_name, "\" is already defined."));
    } else {
      // For a second "a.M.x" the scope is "a.M", and skipping it together with its dot leaves "x":
      // the message says that "x" is already defined in "a.M".
      AddError(full_name, proto, ErrorLocation::NAME,
               absl::StrCat("\"", full_name.substr(scope.size() + 1),
                            "\" is already defined in \"", scope, "\"."));
    }
  } else {
    AddError(full_name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", full_name, "\" is already defined in file \"",
                          other_file == nullptr ? "null" : other_file->name(),
                          "\"."));
  }
  return false;
}

// Registers a package and then its parents by recursion: "a.b.c" leads to "a.b" and that to "a".
// It stops at the first name already known as a package, since that one brought in its own parents
// when it was added.
void DescriptorBuilder::Impl::AddPackage(absl::string_view name,
                                         const MessageLite& proto,
                                         const FileDescriptor* file) {
  if (name.find('\0') != absl::string_view::npos) {
    AddError(name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", name, "\" contains null character."));
    return;
  }
  Symbol existing = tables_->FindSymbol(name);
  if (existing.IsNull()) {
    Symbol symbol;
    // The full package of the file can be represented by the file itself. An outer package such as
    // "a.b" has no descriptor holding its name, so it gets a small record with its own copy of the
    // string.
    if (name == file->package()) {
      symbol = Symbol::Package(file);
    } else {
      auto* sub = alloc_->AllocateArray<SubpackageSymbol>(1);
      sub->name = alloc_->AllocateString(name);
      sub->file = file;
      symbol = Symbol(sub);
    }
    // The key is the string stored with the symbol, not the view passed in, so that it lives as
    // long as the symbol does.
    const std::string& key = symbol.full_name();
    tables_->AddSymbol(key, symbol);
    // Add the parent package too, validating each component.
    absl::string_view parent = ParentScope(name);
    // Each level validates just its own last component: the outermost checks the whole name, "a",
    // and the next one checks "b" alone.
    if (parent.empty()) {
      ValidateSymbolName(name, name, proto);
    } else {
      AddPackage(parent, proto, file);
      ValidateSymbolName(name.substr(parent.size() + 1), name, proto);
    }
  } else if (!existing.IsPackage()) {
    // For example, some file defines a message "a.b" and this one declares the package "a.b". Two
    // files that share a package do not get here.
    const FileDescriptor* other = existing.GetFile();
    AddError(name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", name,
                          "\" is already defined (as something other than a "
                          "package) in file \"",
                          other == nullptr ? "null" : other->name(), "\"."));
  }
}

// ---------------------------------------------------------------------------
// Lookups

Symbol DescriptorBuilder::Impl::FindSymbolNotEnforcingDeps(
    absl::string_view name, bool build_it) {
  // The pool's tables, then the underlay, then (when `build_it`) the
  // fallback database.
  return pool_->InternalFindSymbol(name, build_it);
}

bool DescriptorBuilder::Impl::IsInPackage(const FileDescriptor* file,
                                          absl::string_view package) {
  // A plain prefix test is not enough: "a.bc" starts with "a.b" but is not inside it. The sizes
  // must be equal or the next character must be a dot, and the prefix test comes first so that the
  // index is within the string.
  return absl::StartsWith(file->package(), package) &&
         (file->package().size() == package.size() ||
          file->package()[package.size()] == '.');
}

Symbol DescriptorBuilder::Impl::FindSymbol(absl::string_view name,
                                           bool build_it) {
  // Finds a symbol and then asks whether this file may see it. A null result therefore means
  // either that nothing has the name or that its file is not imported; in the second case
  // possible_undeclared_dependency_ tells which file that is.
  Symbol result = FindSymbolNotEnforcingDeps(name, build_it);
  if (result.IsNull()) return result;
  if (!pool_->enforce_dependencies()) return result;

  const FileDescriptor* file = result.GetFile();
  // dependencies_ holds the direct imports and what they import publicly. A hit there counts as a
  // use of that file, which is why it leaves the set that ReportUnusedImports reads.
  if (file == file_ || dependencies_.contains(file)) {
    unused_dependency_.erase(file);
    return result;
  }
  // GetFile names a single file for a package, which may be one that is not imported although an
  // imported file declares the same package, so the visible files are searched before giving up.
  if (result.IsPackage()) {
    // A package may be spread over several files: it is visible when any
    // visible file (or option import) declares it.
    if (IsInPackage(file_, name)) return result;
    for (const FileDescriptor* dep : dependencies_) {
      if (dep != nullptr && IsInPackage(dep, name)) return result;
    }
    for (const FileDescriptor* dep : option_dependencies_) {
      if (dep != nullptr && IsInPackage(dep, name)) return result;
    }
  }
  // An option import makes extensions visible and, apart from packages, nothing else: a message
  // found in such a file is treated as not imported.
  if (result.type() == Symbol::FIELD &&
      result.field_descriptor()->is_extension() &&
      option_dependencies_.contains(file)) {
    unused_dependency_.erase(file);
    return result;
  }
  // Kept for AddNotDefinedError. LookupSymbolNoPlaceholder may call this method once per scope,
  // and a later hidden match replaces an earlier one.
  possible_undeclared_dependency_ = file;
  possible_undeclared_dependency_name_ = std::string(name);
  return Symbol();
}

Symbol DescriptorBuilder::Impl::LookupSymbolNoPlaceholder(
    absl::string_view name, absl::string_view relative_to, ResolveMode mode,
    bool build_it) {
  // Both hints describe one lookup only; left over from an earlier one, they would give the next
  // error a false explanation.
  possible_undeclared_dependency_ = nullptr;
  undefine_resolved_name_.clear();

  // A leading dot makes the name absolute, so no scope is tried.
  if (!name.empty() && name[0] == '.') {
    return FindSymbol(name.substr(1), build_it);
  }

  // Look the first component up in each enclosing scope, innermost first;
  // then the rest of the name inside whatever the first component named.
  size_t dot = name.find('.');
  absl::string_view first_part =
      dot == absl::string_view::npos ? name : name.substr(0, dot);
  // relative_to is the full name of the element that makes the reference, and its last component
  // is cut off before the first attempt. For a field "a.b.M.f" and the name "C" the attempts are
  // "a.b.M.C", "a.b.C", "a.C" and finally "C".
  std::string scope_to_try(relative_to);
  while (true) {
    size_t cut = scope_to_try.rfind('.');
    // No dot is left, so the enclosing scopes are used up and the name is tried as it stands at
    // the outermost level.
    if (cut == std::string::npos) return FindSymbol(name, build_it);
    scope_to_try.erase(cut);
    const size_t old_size = scope_to_try.size();
    absl::StrAppend(&scope_to_try, ".", first_part);
    Symbol result = FindSymbol(scope_to_try, build_it);
    if (!result.IsNull()) {
      if (first_part.size() < name.size()) {
        // Once the first part names something with members, the search is settled there, even if
        // the rest is missing. From "a.b.M.f", the name "b.C" first matches at "a.b", so "a.b.C"
        // is tried, and an outer "b.C" is not considered when that fails.
        if (result.IsAggregate()) {
          scope_to_try.append(name.data() + first_part.size(),
                              name.size() - first_part.size());
          result = FindSymbol(scope_to_try, build_it);
          // Recorded for the error message, which can then show "a.b.C" instead of the name as
          // written.
          if (result.IsNull()) undefine_resolved_name_ = scope_to_try;
          return result;
        }
        // Not something with members: keep looking outward.
      } else if (mode != LOOKUP_TYPES || result.IsType()) {
        // With LOOKUP_TYPES, a match that is not a type, such as a field with the same name as the
        // message it uses, is passed over and the search goes on outwards.
        return result;
      }
    }
    // Takes the attempted name off again and leaves the bare scope, ready for the next cut.
    scope_to_try.erase(old_size);
  }
}

Symbol DescriptorBuilder::Impl::LookupSymbol(
    absl::string_view name, absl::string_view relative_to,
    DescriptorPool::PlaceholderType placeholder_type, ResolveMode mode,
    bool build_it) {
  // Adds one thing to the plain lookup: in a pool that tolerates unknown dependencies, a failed
  // lookup yields a placeholder of the requested kind. In such a pool the placeholder takes the
  // place of the not-defined error.
  Symbol result = LookupSymbolNoPlaceholder(name, relative_to, mode, build_it);
  if (result.IsNull() && pool_->allow_unknown_dependencies()) {
    result = pool_->InternalNewPlaceholder(name, placeholder_type);
  }
  return result;
}

void DescriptorBuilder::Impl::RecordPublicDependencies(
    const FileDescriptor* file) {
  // The insertion doubles as the visited test: a file reached along two paths is expanded once,
  // and a cycle ends here. Null stands for an import that could not be loaded.
  if (file == nullptr || !dependencies_.insert(file).second) return;
  for (int i = 0; file != nullptr && i < file->public_dependency_count(); ++i) {
    RecordPublicDependencies(file->public_dependency(i));
  }
}

// ---------------------------------------------------------------------------
// Options

template <typename OptionsT>
const OptionsT* DescriptorBuilder::Impl::AllocateOptions(
    const OptionsT& original, absl::string_view name_scope,
    absl::string_view element_name, std::vector<int> options_path,
    const MessageLite& /*proto*/, bool has_options) {
  // Elements without options share the default instance, so they cost no allocation and nothing is
  // queued for them.
  if (!has_options) return DefaultOptions<OptionsT>();
  // The parts of an uninterpreted option are required fields, so a missing one shows up as an
  // uninitialized message. Such options are reported and not queued.
  if (!original.IsInitialized()) {
    AddError(absl::StrCat(name_scope, ".", element_name), original,
             ErrorLocation::OPTION_NAME,
             "Uninterpreted option is missing name or value.");
    return DefaultOptions<OptionsT>();
  }
  // The copy is made on the file's arena. Interpretation gets this copy to work on, as the
  // caller's message is const.
  OptionsT* copy = Arena::Create<OptionsT>(alloc_->arena());
  // Through the wire so that extension values already present in serialized
  // form are kept as they are.
  copy->ParsePartialFromString(original.SerializePartialAsString());
  QueueOptions(copy, copy->mutable_uninterpreted_option(),
               OptionsTypeName<OptionsT>::kName, name_scope, element_name,
               std::move(options_path));
  return copy;
}


// ---------------------------------------------------------------------------
// Top level

const FileDescriptor* DescriptorBuilder::Impl::Build(
    const FileDescriptorKest& proto) {
  filename_ = proto.name();

  // Files may refer to the runtime's own schemas: make sure the generated
  // pool exists.
  DescriptorPool::internal_generated_pool();

  // An identical file of that name is the same file.
  const FileDescriptor* existing = tables_->FindFile(filename_);
  // Building the same file twice is harmless: if the bytes agree, the earlier descriptor is
  // returned. If they differ, the build goes on and fails at AddFile, which reports that the name
  // is taken.
  if (existing != nullptr) {
    FileDescriptorKest existing_proto;
    existing->CopyTo(&existing_proto);
    // "kest2" may be spelled out or left out with the same meaning. When the input spells it out,
    // the regenerated message gets the field as well, or two equal files would serialize
    // differently.
    if (existing->edition() == EDITION_KEST2 && proto.has_syntax()) {
      existing_proto.set_syntax("kest2");
    }
    if (existing_proto.SerializeAsString() == proto.SerializeAsString()) {
      return existing;
    }
  }

  // An import cycle: the file is already being built further up.
  std::vector<std::string>& pending = tables_->pending_files_;
  // If "a" imports "b" and "b" imports "a", pending is [a, b] when "a" comes round again. The
  // match is at i = 0, and the message reads "a -> b -> a".
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] != filename_) continue;
    std::string message = "File recursively imports itself: ";
    for (size_t j = i; j < pending.size(); ++j) {
      absl::StrAppend(&message, pending[j], " -> ");
    }
    message += filename_;
    // The error is attached to the import that enters the cycle, "b" in the example above. When
    // the match is the last pending file, that is the file itself.
    const std::string& element =
        i + 1 < pending.size() ? pending[i + 1] : filename_;
    AddError(element, proto, ErrorLocation::IMPORT, message);
    return nullptr;
  }

  if (proto.package().size() > kPackageNameLimit) {
    AddError(proto.package(), proto, ErrorLocation::NAME,
             "Package name is too long");
    return nullptr;
  }

  // Builds from a database nest, one level per import (or per file that
  // defines a symbol looked up): the depth is bounded so that long chains
  // fail with an error instead of exhausting the stack.
  struct DepthScope {
    // Counts up on entry and down on every way out of Build, which matters because the method has
    // many early returns and the counter lives in the shared tables.
    explicit DepthScope(int* depth) : depth(depth) { ++*depth; }
    ~DepthScope() { --*depth; }
    int* depth;
  } depth_scope(&tables_->build_depth_);
  if (tables_->build_depth_ > kMaxBuildDepth) {
    AddTooDeepError(proto, filename_);
    return nullptr;
  }

  // Load the imports from the database first, so that they are in the
  // tables when the file is built.
  if (!pool_->lazily_build_dependencies() &&
      pool_->InternalFallbackDatabase() != nullptr) {
    // An import counts as loaded if it is in this pool or in the underlay; in both cases no
    // further build level is needed for it.
    auto loaded = [&](const std::string& name) {
      return tables_->FindFile(name) != nullptr ||
             (pool_->InternalUnderlay() != nullptr &&
              pool_->InternalUnderlay()->FindFileByName(name) != nullptr);
    };
    if (tables_->build_depth_ == kMaxBuildDepth) {
      // One level more would be too deep: the file cannot be built unless
      // its imports are there already.
      bool too_deep = false;
      // Each import still missing is reported by name before anything is loaded, so the errors
      // point at the imports and not at failures one level down.
      for (const auto* names :
           {&proto.dependency(), &proto.option_dependency()}) {
        for (const std::string& name : *names) {
          // A file that names itself is a cycle and not a matter of depth, so it is left to the
          // checks made for that.
          if (loaded(name) || name == filename_) continue;
          AddTooDeepError(proto, name);
          too_deep = true;
        }
      }
      if (too_deep) return nullptr;
    }
    // While the imports load, this file is on the pending list, where a nested Build can find it
    // and report the cycle. The entry has to come off afterwards, or a later build of the same
    // name would be taken for one.
    pending.push_back(filename_);
    for (const auto* names : {&proto.dependency(), &proto.option_dependency()}) {
      for (const std::string& name : *names) {
        if (!loaded(name)) {
          // The outcome is not looked at here. BuildFileImpl looks every import up again and
          // reports those still missing.
          pool_->InternalTryFindFileInFallbackDatabase(name);
        }
      }
    }
    pending.pop_back();
  }

  // Set only after the imports are loaded, so that a failure of this file takes back its own
  // entries and leaves the imports in the pool.
  tables_->AddCheckpoint();
  if (!AllocateFileStorage(proto)) {
    AddError(proto.name(), proto, ErrorLocation::OTHER,
             "File too large to build.");
    tables_->RollbackToLastCheckpoint();
    return nullptr;
  }
  // From here on there are two ways to end: rollback, which removes whatever the build entered in
  // the tables, or clearing the checkpoint, which keeps it.
  FileDescriptor* result = BuildFileImpl(proto);
  // Feature lifetimes are checked while the file can still be taken back:
  // a file that fails them must not stay in the pool.
  if (result != nullptr && !ValidateFeatureLifetimes(result)) {
    result = nullptr;
  }
  if (result == nullptr) {
    tables_->RollbackToLastCheckpoint();
    return nullptr;
  }
  tables_->ClearLastCheckpoint();
  return result;
}

// Runs the collected feature sets through a DeferredValidation that lives only for this call; it
// is validated before it goes out of scope, as its destructor demands. Pools that build
// dependencies lazily skip the step and get true.
bool DescriptorBuilder::Impl::ValidateFeatureLifetimes(
    const FileDescriptor* file) {
  if (pool_->lazily_build_dependencies() || validations_.empty()) return true;
  DescriptorPool::DeferredValidation validation(pool_, error_collector_);
  for (const auto& v : validations_) validation.Add(file, v.first, v.second);
  if (validation.Validate()) return true;
  // DeferredValidation writes to the collector directly and not through AddError, so the flag has
  // to be set by hand.
  had_errors_ = true;
  return false;
}

// Used for a file that is itself too deep and for an import that would be; the name says which of
// the two is meant.
void DescriptorBuilder::Impl::AddTooDeepError(const FileDescriptorKest& proto,
                                              const std::string& name) {
  AddError(name, proto, ErrorLocation::IMPORT,
           absl::StrCat("Import \"", name,
                        "\" is nested too deeply: files may import each "
                        "other at most ",
                        kMaxBuildDepth, " levels deep."));
}

void DescriptorBuilder::Impl::AddSelfImportError(
    const FileDescriptorKest& proto, const std::string& name) {
  AddError(name, proto, ErrorLocation::IMPORT,
           absl::StrCat("File recursively imports itself: ", name, " -> ",
                        name));
}

// The wording tells two situations apart: without a database the caller has to load imports first,
// while with one the import has already been tried and did not come through.
void DescriptorBuilder::Impl::AddImportError(const FileDescriptorKest& proto,
                                             int index) {
  const std::string& name = proto.dependency(index);
  std::string message =
      pool_->InternalFallbackDatabase() == nullptr
          ? absl::StrCat("Import \"", name, "\" has not been loaded.")
          : absl::StrCat("Import \"", name, "\" was not found or had errors.");
  AddError(name, proto, ErrorLocation::IMPORT, message);
}

// Works in stages that depend on each other: names and symbols for all elements, then cross-links,
// then plain options, features and extension options, and finally validation. A null result leaves
// partly filled tables behind, which Build rolls back.
FileDescriptor* DescriptorBuilder::Impl::BuildFileImpl(
    const FileDescriptorKest& proto) {
  FileDescriptor* result = alloc_->AllocateArray<FileDescriptor>(1);
  // Set before anything else is built, because the element builders read the package and edition
  // through file_, and AddSymbol uses it as the parent of top-level names.
  file_ = result;
  result->pool_ = pool_;
  file_tables_ = alloc_->AllocateArray<FileDescriptorTables>(1);
  file_tables_->Reserve(planned_children_, planned_fields_,
                        planned_enum_values_);
  result->tables_ = file_tables_;

  // Edition.
  if (proto.has_edition()) {
    // An explicit edition wins over the syntax field. With neither present the file counts as
    // kest2.
    result->edition_ = proto.edition();
  } else if (proto.syntax().empty() || proto.syntax() == "kest2") {
    result->edition_ = EDITION_KEST2;
  } else if (proto.syntax() == "kest3") {
    result->edition_ = EDITION_KEST3;
  } else {
    // The build continues with an unknown edition so that further errors can be found, but the
    // recorded error makes it fail in the end.
    result->edition_ = EDITION_UNKNOWN;
    AddError(proto.name(), proto, ErrorLocation::OTHER,
             absl::StrCat("Unrecognized syntax: ", proto.syntax()));
  }

  // The feature resolver for the edition.
  {
    // If no resolver can be made, feature_resolver_ stays empty and an error is recorded; the
    // feature stage below tests for both.
    absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
        result->edition_, pool_->GetFeatureSetDefaults());
    if (resolver.ok()) {
      feature_resolver_.emplace(*std::move(resolver));
    } else {
      AddError(proto.name(), proto, ErrorLocation::EDITIONS,
               resolver.status().message());
    }
  }

  if (proto.has_source_code_info()) {
    // Nothing below reads the message's own source code info, so the file
    // can adopt it: a large schema's locations are not copied.
    if (source_info_owner_ != nullptr &&
        source_info_owner_->GetArena() == nullptr) {
      // The caller's message gives up its source info for good here, even if the build fails
      // later. The file's arena becomes the new owner.
      source_code_info_ = source_info_owner_->release_source_code_info();
      alloc_->arena()->Own(source_code_info_);
    } else if (source_info_owner_ != nullptr) {
      // Its arena goes to the file once the build has succeeded.
      source_code_info_ = source_info_owner_->mutable_source_code_info();
      // Tells BuildTakingSourceInfo that the file now points into the message's arena, so that the
      // arena must be handed over on success.
      source_info_on_proto_arena_ = true;
    } else {
      // No message to take from, so the locations are copied: this is the path of callers that
      // passed a const message.
      source_code_info_ = Arena::Create<SourceCodeInfo>(alloc_->arena());
      *source_code_info_ = proto.source_code_info();
    }
    result->source_code_info_ = source_code_info_;
  }

  if (!proto.has_name()) {
    AddError("", proto, ErrorLocation::OTHER,
             "Missing field: FileDescriptorKest.name.");
  }
  result->name_ = alloc_->AllocateString(proto.name());
  // Returns before AddFile, so a file with such a name does not enter the pool's file table.
  if (proto.name().find('\0') != std::string::npos) {
    AddError(proto.name(), proto, ErrorLocation::NAME,
             absl::StrCat("\"", proto.name(), "\" contains null character."));
    return nullptr;
  }
  result->package_ = alloc_->AllocateString(proto.package());

  // Fails also for the file that Build found under this name with different contents.
  if (!tables_->AddFile(result)) {
    AddError(proto.name(), proto, ErrorLocation::OTHER,
             "A file with this name is already in the pool.");
    return nullptr;
  }
  if (!proto.package().empty()) {
    // Done before AddPackage so that the limit bounds its recursion.
    if (std::count(proto.package().begin(), proto.package().end(), '.') >
        kPackageDepthLimit) {
      AddError(proto.package(), proto, ErrorLocation::NAME,
               "Exceeds Maximum Package Depth");
      return nullptr;
    }
    AddPackage(proto.package(), proto, result);
  }

  // Imports.
  bool unused_import_is_error = false;
  const bool direct_input =
      pool_->IsDirectInputFile(proto.name(), &unused_import_is_error);
  // Shared by the loops over ordinary and option imports, so a file listed once in each is
  // reported as listed twice.
  absl::flat_hash_set<std::string> seen_dependencies;
  result->dependency_count_ = proto.dependency_size();
  result->dependencies_ =
      alloc_->AllocateArray<const FileDescriptor*>(proto.dependency_size());
  if (pool_->lazily_build_dependencies()) {
    result->dependencies_once_ = alloc_->AllocateArray<absl::once_flag>(1);
    result->dependencies_names_ =
        alloc_->AllocateArray<const std::string*>(proto.dependency_size());
  }
  auto find_file = [&](const std::string& name) -> const FileDescriptor* {
    const FileDescriptor* file = tables_->FindFile(name);
    if (file == nullptr && pool_->InternalUnderlay() != nullptr) {
      file = pool_->InternalUnderlay()->FindFileByName(name);
    }
    return file;
  };
  for (int i = 0; i < proto.dependency_size(); ++i) {
    const std::string& name = proto.dependency(i);
    if (!seen_dependencies.insert(name).second) {
      AddError(name, proto, ErrorLocation::IMPORT,
               absl::StrCat("Import \"", name, "\" was listed twice."));
    }
    // May be null: the import is then either left for later, replaced by a placeholder or
    // reported, as the pool's settings decide.
    const FileDescriptor* dependency = find_file(name);
    if (dependency == result) {
      // The file imports itself. Cycles through other files are caught
      // before the build; this one can only be seen here.
      AddSelfImportError(proto, name);
      return nullptr;
    }
    if (dependency == nullptr) {
      if (pool_->lazily_build_dependencies()) {
        // The name is kept so that the file can be looked up later. The loop moves on without
        // storing a descriptor for this slot.
        result->dependencies_names_[i] = alloc_->AllocateString(name);
        continue;
      }
      // Weak imports are given as positions in the dependency list, so it is the index i that is
      // searched for, not the name.
      bool is_weak = std::find(proto.weak_dependency().begin(),
                               proto.weak_dependency().end(),
                               i) != proto.weak_dependency().end();
      if (pool_->allow_unknown_dependencies() ||
          (is_weak && !pool_->enforce_weak_dependencies())) {
        dependency = pool_->InternalNewPlaceholderFile(name);
      } else {
        // The slot is then stored as null, which is why RecordPublicDependencies and the import
        // checks allow for null entries.
        AddImportError(proto, i);
      }
    } else if (direct_input && dependency->public_dependency_count() == 0) {
      // Each import starts out as unused and is struck off by the lookups that hit it. A file with
      // public imports is left out, since it may be wanted for what it passes on and not for its
      // own symbols.
      unused_dependency_.insert(dependency);
    }
    result->dependencies_[i] = dependency;
  }
  result->option_dependency_count_ = proto.option_dependency_size();
  result->option_dependencies_ = alloc_->AllocateArray<const std::string*>(
      proto.option_dependency_size());
  for (int i = 0; i < proto.option_dependency_size(); ++i) {
    const std::string& name = proto.option_dependency(i);
    if (!seen_dependencies.insert(name).second) {
      AddError(name, proto, ErrorLocation::IMPORT,
               absl::StrCat("Import \"", name, "\" was listed twice."));
    }
    // Option imports are kept by name in the descriptor, whether or not the file was found; the
    // descriptors found go only into the builder's own set.
    result->option_dependencies_[i] = alloc_->AllocateString(name);
    const FileDescriptor* dependency = find_file(name);
    if (dependency == result) {
      AddSelfImportError(proto, name);
      return nullptr;
    }
    if (dependency != nullptr && direct_input &&
        dependency->public_dependency_count() == 0) {
      unused_dependency_.insert(dependency);
    }
    if (dependency == nullptr && !pool_->lazily_build_dependencies()) {
      if (pool_->allow_unknown_dependencies() ||
          !pool_->enforce_option_dependencies()) {
        dependency = pool_->InternalNewPlaceholderFile(name);
      } else {
        AddError(
            name, proto, ErrorLocation::IMPORT,
            pool_->InternalFallbackDatabase() == nullptr
                ? absl::StrCat("Import \"", name, "\" has not been loaded.")
                : absl::StrCat("Import \"", name,
                               "\" was not found or had errors."));
      }
    }
    // This set is what FindSymbol consults for extensions and packages from option imports. A
    // placeholder goes in as well.
    if (dependency != nullptr) option_dependencies_.insert(dependency);
  }

  // Public and weak imports.
  result->public_dependency_count_ = proto.public_dependency_size();
  result->public_dependencies_ =
      alloc_->AllocateArray<int>(proto.public_dependency_size());
  for (int i = 0; i < proto.public_dependency_size(); ++i) {
    const int index = proto.public_dependency(i);
    // The index comes from the input, so it is checked before it is used on dependencies_. A bad
    // one is replaced by 0 and the error makes the build fail.
    if (index < 0 || index >= proto.dependency_size()) {
      AddError(proto.name(), proto, ErrorLocation::OTHER,
               "Invalid public dependency index.");
      result->public_dependencies_[i] = 0;
      continue;
    }
    result->public_dependencies_[i] = index;
    if (!pool_->lazily_build_dependencies()) {
      // A publicly imported file's symbols count as used through it.
      unused_dependency_.erase(result->dependencies_[index]);
    }
  }
  if (!pool_->lazily_build_dependencies()) {
    // The file is put in first so that the recursion stops if a public import leads back to it,
    // and taken out afterwards, because FindSymbol tests for the file itself separately.
    dependencies_.insert(result);
    for (int i = 0; i < result->dependency_count(); ++i) {
      RecordPublicDependencies(result->dependencies_[i]);
    }
    dependencies_.erase(result);
  }
  result->weak_dependency_count_ = proto.weak_dependency_size();
  result->weak_dependencies_ =
      alloc_->AllocateArray<int>(proto.weak_dependency_size());
  for (int i = 0; i < proto.weak_dependency_size(); ++i) {
    const int index = proto.weak_dependency(i);
    if (index < 0 || index >= proto.dependency_size()) {
      AddError(proto.name(), proto, ErrorLocation::OTHER,
               "Invalid weak dependency index.");
      result->weak_dependencies_[i] = 0;
    } else {
      result->weak_dependencies_[i] = index;
    }
  }

  // Top-level elements.
  result->message_type_count_ = proto.message_type_size();
  // One array per kind, allocated at its final size: symbols, parents and cross-links hold
  // pointers to its elements, so it must not move later.
  result->message_types_ =
      alloc_->AllocateArray<Descriptor>(proto.message_type_size());
  for (int i = 0; i < proto.message_type_size(); ++i) {
    // The last argument is the location path of the element, a field number followed by an index.
    // Nested builders append further pairs to their own copies.
    BuildMessage(proto.message_type(i), nullptr, &result->message_types_[i],
                 {FileDescriptorKest::kMessageTypeFieldNumber, i});
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ =
      alloc_->AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), nullptr, &result->enum_types_[i],
              {FileDescriptorKest::kEnumTypeFieldNumber, i});
  }
  result->service_count_ = proto.service_size();
  result->services_ =
      alloc_->AllocateArray<ServiceDescriptor>(proto.service_size());
  for (int i = 0; i < proto.service_size(); ++i) {
    BuildService(proto.service(i), &result->services_[i],
                 {FileDescriptorKest::kServiceFieldNumber, i});
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ =
      alloc_->AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    // Extensions at file level have no enclosing message, hence the null parent; the message they
    // extend is found in cross-linking.
    BuildFieldOrExtension(proto.extension(i), nullptr, &result->extensions_[i],
                          true, {FileDescriptorKest::kExtensionFieldNumber, i});
  }

  // File options: names resolve inside the package.
  result->options_ = AllocateOptions(
      proto.options(), Scoped(proto.package(), "dummy"), proto.name(),
      {FileDescriptorKest::kOptionsFieldNumber}, proto, proto.has_options());

  // Cross-link.
  for (int i = 0; i < result->message_type_count_; ++i) {
    // Cross-linking starts only when every symbol of the file is registered, so the first message
    // may refer to the last one. The descriptors and the proto are walked in step by index.
    CrossLinkMessage(&result->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < result->extension_count_; ++i) {
    CrossLinkField(&result->extensions_[i], proto.extension(i));
  }
  for (int i = 0; i < result->service_count_; ++i) {
    ServiceDescriptor* service = &result->services_[i];
    for (int j = 0; j < service->method_count_; ++j) {
      CrossLinkMethod(&service->methods_[j], proto.service(i).method(j));
    }
  }
  // Has to wait until all messages are built, since a suggestion must avoid every number that the
  // message uses.
  SuggestFieldNumbers();

  if (!had_errors_) {
    // Options without extensions first, so that features are known ...
    for (auto& record : options_to_interpret_) {
      // The second argument picks the pass. Both passes walk the same list, and a failure in the
      // first one keeps the features and the second pass from running.
      InterpretOptions(record.get(), false);
    }
  }
  if (!had_errors_ && feature_resolver_.has_value()) {
    // ... then features, with their effect on labels and types ...
    ResolveFileFeatures(result, proto);
  }
  if (!had_errors_) {
    // ... then the options named by extensions.
    for (auto& record : options_to_interpret_) {
      // By now the features are resolved, which an option named by an extension may depend on for
      // the extension's own label and type.
      InterpretOptions(record.get(), true);
    }
    UpdateSourceCodeInfo();
  }
  if (had_errors_) {
    // Clashes with the entry types of map fields explain many errors.
    for (int i = 0; i < result->message_type_count_; ++i) {
      DetectMapConflicts(&result->message_types_[i], proto.message_type(i));
    }
    // Build sees the null and takes every entry of this file out of the tables.
    return nullptr;
  }
  if (!pool_->lazily_build_dependencies()) {
    // Skipped for lazy pools, whose field types and imports may not be resolved yet at this point.
    ValidateFile(proto);
    if (had_errors_) return nullptr;
    // Runs late on purpose: each successful lookup, including those made while linking, strikes
    // files off the unused set, so an earlier report would name files that are used further on.
    ReportUnusedImports(proto);
    if (pool_->enforce_naming_style()) CheckNamingStyle(proto);
    if (pool_->enforce_symbol_visibility()) CheckSymbolVisibility(proto);
  }
  if (had_errors_) return nullptr;
  result->finished_building_ = true;
  return result;
}

void DescriptorBuilder::Impl::ReportUnusedImports(
    const FileDescriptorKest& proto) {
  bool is_error = false;
  // Only files that were named as direct inputs are examined, and the same call says whether an
  // unused import is an error or a warning for them.
  if (!pool_->IsDirectInputFile(proto.name(), &is_error)) return;
  for (int i = 0; i < proto.dependency_size(); ++i) {
    const FileDescriptor* dependency = file_->dependencies_[i];
    // Null entries are imports that were not resolved; the others are reported if no lookup has
    // struck them off in the meantime.
    if (dependency == nullptr || !unused_dependency_.contains(dependency)) {
      continue;
    }
    const std::string message =
        absl::StrCat("Import ", dependency->name(), " is unused.");
    if (is_error) {
      AddError(dependency->name(), proto, ErrorLocation::IMPORT, message);
    } else {
      AddWarning(dependency->name(), proto, ErrorLocation::IMPORT, message);
    }
  }
  // Option imports are used by the options that name their extensions.
  for (const std::string& name : proto.option_dependency()) {
    // The descriptor stores option imports by name only, so they are looked up again, first in the
    // pool and then in the underlay, as in BuildFileImpl.
    const FileDescriptor* dependency = tables_->FindFile(name);
    if (dependency == nullptr && pool_->InternalUnderlay() != nullptr) {
      dependency = pool_->InternalUnderlay()->FindFileByName(name);
    }
    if (dependency == nullptr || !unused_dependency_.contains(dependency)) {
      continue;
    }
    const std::string message = absl::StrCat("Import ", name, " is unused.");
    if (is_error) {
      AddError(name, proto, ErrorLocation::IMPORT, message);
    } else {
      AddWarning(name, proto, ErrorLocation::IMPORT, message);
    }
  }
}

// ---------------------------------------------------------------------------
// Messages

void DescriptorBuilder::Impl::BuildMessage(const DescriptorKest& proto,
                                           const Descriptor* parent,
                                           Descriptor* result,
                                           std::vector<int> path) {
  // The scope is the package for a top-level message and the full name of the parent for a nested
  // one; it is the prefix of the names built here.
  const std::string& scope =
      parent == nullptr ? file_->package() : parent->full_name();
  result->all_names_ = AllocateNames(proto.name(), scope);
  const std::string& full_name = result->all_names_[1];
  ValidateSymbolName(proto.name(), full_name, proto);
  result->file_ = file_;
  result->containing_type_ = parent;
  // Needs the full name, so it has to follow the assignment of all_names_.
  result->well_known_type_ =
      static_cast<uint8_t>(WellKnownTypeOf(result->full_name()));
  result->visibility_ = static_cast<uint8_t>(proto.visibility());
  // Until options and features are settled every descriptor has some.
  result->options_ = DefaultOptions<MessageOptions>();

  // Works on a copy, so the path of this message stays unchanged for the next child.
  auto sub_path = [&](int field, int index) {
    std::vector<int> p = path;
    p.push_back(field);
    p.push_back(index);
    return p;
  };

  // Oneofs come before fields because BuildFieldOrExtension checks a field's oneof index against
  // this count and stores a pointer into this array.
  result->oneof_decl_count_ = proto.oneof_decl_size();
  result->oneof_decls_ =
      alloc_->AllocateArray<OneofDescriptor>(proto.oneof_decl_size());
  for (int i = 0; i < proto.oneof_decl_size(); ++i) {
    BuildOneof(proto.oneof_decl(i), result, &result->oneof_decls_[i],
               sub_path(DescriptorKest::kOneofDeclFieldNumber, i));
  }
  result->field_count_ = proto.field_size();
  result->fields_ = alloc_->AllocateArray<FieldDescriptor>(proto.field_size());
  for (int i = 0; i < proto.field_size(); ++i) {
    BuildFieldOrExtension(proto.field(i), result, &result->fields_[i], false,
                          sub_path(DescriptorKest::kFieldFieldNumber, i));
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ =
      alloc_->AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), result, &result->enum_types_[i],
              sub_path(DescriptorKest::kEnumTypeFieldNumber, i));
  }
  result->extension_range_count_ = proto.extension_range_size();
  result->extension_ranges_ =
      alloc_->AllocateArray<Descriptor::ExtensionRange>(
          proto.extension_range_size());
  for (int i = 0; i < proto.extension_range_size(); ++i) {
    BuildExtensionRange(
        proto.extension_range(i), result, &result->extension_ranges_[i],
        sub_path(DescriptorKest::kExtensionRangeFieldNumber, i));
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ =
      alloc_->AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    BuildFieldOrExtension(proto.extension(i), result, &result->extensions_[i],
                          true,
                          sub_path(DescriptorKest::kExtensionFieldNumber, i));
  }
  result->reserved_range_count_ = proto.reserved_range_size();
  result->reserved_ranges_ = alloc_->AllocateArray<Descriptor::ReservedRange>(
      proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const auto& range = proto.reserved_range(i);
    // Message ranges exclude their end: start 5 and end 6 reserve the number 5 alone, so an end
    // equal to the start would reserve nothing and is refused.
    if (range.start() <= 0) {
      AddError(result->full_name(), range, ErrorLocation::NUMBER,
               "Reserved numbers must be positive integers.");
    }
    if (range.end() <= range.start()) {
      AddError(result->full_name(), range, ErrorLocation::NUMBER,
               "Reserved range end number must be greater than start number.");
    }
    // Stored even when found invalid, so that range i here still matches range i of the proto in
    // the checks that follow.
    result->reserved_ranges_[i].start = range.start();
    result->reserved_ranges_[i].end = range.end();
  }
  {
    // The path is needed only for options to interpret.
    std::vector<int> options_path;
    if (proto.has_options()) {
      options_path = path;
      options_path.push_back(DescriptorKest::kOptionsFieldNumber);
    }
    result->options_ = AllocateOptions(
        proto.options(), result->full_name(), result->full_name(),
        std::move(options_path), proto, proto.has_options());
  }

  // Nested types, within the nesting budget.
  if (nesting_budget_ <= 1) {
    AddError(result->full_name(), proto, ErrorLocation::OTHER,
             "Reached maximum recursion limit for nested messages.");
    // An empty list keeps later walks over the nested types, such as cross-linking, from going
    // below this level.
    result->nested_types_ = nullptr;
    result->nested_type_count_ = 0;
  } else {
    // Taken before the children and given back after them, so the budget limits the depth of
    // nesting and not the number of messages.
    --nesting_budget_;
    result->nested_type_count_ = proto.nested_type_size();
    result->nested_types_ =
        alloc_->AllocateArray<Descriptor>(proto.nested_type_size());
    for (int i = 0; i < proto.nested_type_size(); ++i) {
      BuildMessage(proto.nested_type(i), result, &result->nested_types_[i],
                   sub_path(DescriptorKest::kNestedTypeFieldNumber, i));
    }
    ++nesting_budget_;
  }

  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ =
      alloc_->AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    result->reserved_names_[i] =
        alloc_->AllocateString(proto.reserved_name(i));
  }

  // The result is not needed: a clash has been recorded as an error, and the rest of the message
  // is still checked.
  AddSymbol(result->full_name(), parent, result->name(), proto, Symbol(result));

  // Fields numbered 1, 2, 3, ... from the start are found by index.
  int sequential = 0;
  // For the numbers 1, 2, 3, 5 the loop stops at 3, so field n is at index n - 1 for n up to 3.
  // The cap keeps the value within the 16 bits it is stored in.
  while (sequential < result->field_count_ && sequential < 65535 &&
         result->fields_[sequential].number_ == sequential + 1) {
    ++sequential;
  }
  result->sequential_field_limit_ = static_cast<uint16_t>(sequential);

  // Comes last because it needs the fields, both kinds of ranges and the reserved names to be in
  // place.
  CheckMessageRanges(proto, result);
}

void DescriptorBuilder::Impl::CheckMessageRanges(const DescriptorKest& proto,
                                                 Descriptor* result) {
  const std::string& name = result->full_name();
  // Every overlap is reported, in the order of a pairwise comparison, but
  // found through sorted indexes so that many ranges stay cheap.
  const RangeIndex reserved(
      result->reserved_range_count_, result->reserved_ranges_,
      [](const Descriptor::ReservedRange& r) {
        // Already half-open, so the bounds are only widened.
        return std::pair<int64_t, int64_t>(r.start, r.end);
      });
  const RangeIndex extensions(
      result->extension_range_count_, result->extension_ranges_,
      [](const Descriptor::ExtensionRange& r) {
        return std::pair<int64_t, int64_t>(r.start_, r.end_);
      });
  for (int i = 0; i < result->reserved_range_count_; ++i) {
    const Descriptor::ReservedRange& a = result->reserved_ranges_[i];
    for (int j : reserved.Overlapping(a.start, a.end)) {
      // The result contains the range itself and each overlapping pair turns up from both sides;
      // keeping j > i reports a pair once. For [1, 5) and [3, 8) the message says that 3 to 7
      // overlaps with the already defined 1 to 4.
      if (j <= i) continue;
      const Descriptor::ReservedRange& b = result->reserved_ranges_[j];
      AddError(name, proto.reserved_range(i), ErrorLocation::NUMBER,
               absl::Substitute("Reserved range $0 to $1 overlaps with "
                                "already-defined range $2 to $3.",
                                b.start, b.end - 1, a.start, a.end - 1));
    }
  }
  absl::flat_hash_set<std::string> reserved_names;
  for (int i = 0; i < result->reserved_name_count_; ++i) {
    const std::string& reserved_name = *result->reserved_names_[i];
    if (!reserved_names.insert(reserved_name).second) {
      AddError(reserved_name, proto, ErrorLocation::NAME,
               absl::Substitute("Field name \"$0\" is reserved multiple times.",
                                reserved_name));
    }
  }
  if (result->field_count_ > kMaxFieldsPerMessage) {
    AddError(name, proto, ErrorLocation::TYPE,
             absl::StrCat(result->field_count_, " fields in ", name,
                          " exceeds the limit of ", kMaxFieldsPerMessage));
  }
  for (int i = 0; i < result->field_count_; ++i) {
    const FieldDescriptor* field = &result->fields_[i];
    const int64_t number = field->number();
    // A single number is queried as the range [number, number + 1). The 64-bit type keeps the
    // addition from overflowing at the largest int.
    for (int j : extensions.Overlapping(number, number + 1)) {
      const Descriptor::ExtensionRange& range = result->extension_ranges_[j];
      AddError(
          field->full_name(), proto.extension_range(j), ErrorLocation::NUMBER,
          absl::Substitute(
              "Extension range $0 to $1 includes field \"$2\" ($3).",
              range.start_, range.end_ - 1, field->name(), field->number()));
    }
    for (int j : reserved.Overlapping(number, number + 1)) {
      // Attached to the reserved range of the proto, which the index j leads back to.
      AddError(field->full_name(), proto.reserved_range(j),
               ErrorLocation::NUMBER,
               absl::Substitute("Field \"$0\" uses reserved number $1.",
                                field->name(), field->number()));
    }
    if (reserved_names.contains(field->name())) {
      AddError(
          field->full_name(), proto.field(i), ErrorLocation::NAME,
          absl::Substitute("Field name \"$0\" is reserved.", field->name()));
    }
  }
  for (int i = 0; i < result->extension_range_count_; ++i) {
    const Descriptor::ExtensionRange& a = result->extension_ranges_[i];
    // Two different kinds of range are compared here, so there is no pair to skip as there is when
    // a list is compared with itself.
    for (int j : reserved.Overlapping(a.start_, a.end_)) {
      const Descriptor::ReservedRange& b = result->reserved_ranges_[j];
      AddError(name, proto.extension_range(i), ErrorLocation::NUMBER,
               absl::Substitute("Extension range $0 to $1 overlaps with "
                                "reserved range $2 to $3.",
                                a.start_, a.end_ - 1, b.start, b.end - 1));
    }
    for (int j : extensions.Overlapping(a.start_, a.end_)) {
      if (j <= i) continue;
      const Descriptor::ExtensionRange& b = result->extension_ranges_[j];
      AddError(name, proto.extension_range(j), ErrorLocation::NUMBER,
               absl::Substitute("Extension range $0 to $1 overlaps with "
                                "already-defined range $2 to $3.",
                                b.start_, b.end_ - 1, a.start_, a.end_ - 1));
    }
  }
}

void DescriptorBuilder::Impl::CheckJsonNames(const DescriptorKest& proto,
                                             const Descriptor* message) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Either the pool or the message itself can switch the conflict check off, and then no custom
  // name is examined either.
  const bool legacy_conflicts_allowed =
      pool_->deprecated_legacy_json_field_conflicts() ||
      message->options().deprecated_legacy_json_field_conflicts();
#pragma GCC diagnostic pop
  if (legacy_conflicts_allowed) return;
  // The default JSON name of each field: the descriptor's own where it has
  // no custom one, otherwise computed here (kept alive for the keys below).
  std::vector<absl::string_view> default_names(proto.field_size());
  std::vector<std::string> computed_names;
  computed_names.reserve(proto.field_size());  // No reallocation: views.
  for (int i = 0; i < proto.field_size(); ++i) {
    const FieldDescriptorKest& field = proto.field(i);
    const FieldDescriptor* built =
        i < message->field_count() ? message->field(i) : nullptr;
    // The names are compared as well because a field whose names were too long is built under the
    // name "unknown", and its stored JSON name would then not belong to this field.
    if (!field.has_json_name() && built != nullptr &&
        built->name() == field.name()) {
      default_names[i] = built->json_name();
    } else {
      computed_names.push_back(ToJsonName(field.name()));
      default_names[i] = computed_names.back();
    }
  }
  // Twice: with every field's default JSON name, then with the custom names
  // where given.
  struct Seen {
    // Position of the field that claimed the name first, and whether it did so with a custom name;
    // both go into the wording of the error.
    int index;
    bool is_custom;
  };
  absl::flat_hash_map<absl::string_view, Seen> seen;
  seen.reserve(proto.field_size());
  // Suppose field 0 has the default name "x", and field 1 has the default "y" but the custom name
  // "x". The first pass finds nothing; the second reports that the custom name of field 1
  // conflicts with the default name of field 0.
  for (bool use_custom : {false, true}) {
    seen.clear();
    for (int i = 0; i < proto.field_size(); ++i) {
      const FieldDescriptorKest& field = proto.field(i);
      const bool is_custom = use_custom && field.has_json_name();
      const absl::string_view json_name =
          is_custom ? absl::string_view(field.json_name()) : default_names[i];
      if (is_custom && absl::StartsWith(json_name, "[") &&
          absl::EndsWith(json_name, "]")) {
        AddError(message->full_name(), field, ErrorLocation::NAME,
                 absl::StrFormat("The custom JSON name of field \"%s\" "
                                 "(\"%s\") is invalid: JSON names may not "
                                 "start with '[' and end with ']'.",
                                 field.name(), json_name));
        // A name refused for its brackets is not entered, so it cannot cause a conflict as well.
        continue;
      }
      // The first field with a name keeps the entry, so a third field with that name is reported
      // against the first one and not the second.
      auto inserted = seen.try_emplace(json_name, Seen{i, is_custom});
      if (inserted.second) continue;
      const Seen earlier = inserted.first->second;
      // A clash of two default names was reported by the first pass.
      if (use_custom && !is_custom && !earlier.is_custom) continue;
      const FieldDescriptorKest& earlier_field = proto.field(earlier.index);
      const absl::string_view earlier_json =
          earlier.is_custom ? absl::string_view(earlier_field.json_name())
                            : default_names[earlier.index];
      std::string message_text = absl::StrFormat(
          "The %s JSON name of field \"%s\" (\"%s\") conflicts with the %s "
          "JSON name of field \"%s\"%s.",
          is_custom ? "custom" : "default", field.name(), json_name,
          earlier.is_custom ? "custom" : "default", earlier_field.name(),
          earlier_json == json_name
              ? ""
              : absl::StrCat(" (\"", earlier_json, "\")"));
      // Default-name clashes are only warnings for types that keep the
      // legacy JSON behaviour.
      const bool legacy_json = message->merged_features_->json_format() ==
                               FeatureSet::LEGACY_BEST_EFFORT;
      // The leniency covers the pass over default names alone: a conflict that involves a custom
      // name is an error whatever the JSON format. The format is read from the merged features, so
      // these must be resolved before.
      if (!use_custom && legacy_json) {
        AddWarning(message->full_name(), field, ErrorLocation::NAME,
                   message_text);
      } else {
        AddError(message->full_name(), field, ErrorLocation::NAME,
                 message_text);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Fields

void DescriptorBuilder::Impl::BuildFieldOrExtension(
    const FieldDescriptorKest& proto, Descriptor* parent,
    FieldDescriptor* result, bool is_extension, std::vector<int> path) {
  // For an extension the scope is where it is declared, not the message it extends, so its full
  // name follows the place of declaration.
  const std::string& scope =
      parent == nullptr ? file_->package() : parent->full_name();
  // Made in place: name, full name, lowercase, camel-case and JSON names.
  std::string* names = alloc_->AllocateArray<std::string>(5);
  // The positions are fixed: descriptors find each spelling by its index in all_names_.
  names[0] = proto.name();
  AppendScoped(scope, proto.name(), &names[1]);
  names[2] = ToLowercaseName(proto.name());
  names[3] = ToCamelcaseName(proto.name());
  names[4] =
      proto.has_json_name() ? proto.json_name() : ToJsonName(proto.name());
  if (names[0].size() + names[1].size() + names[2].size() + names[3].size() +
          names[4].size() + 5 >
      kNameTableLimit) {
    AddError(names[1], proto, ErrorLocation::NAME, "Name too long.");
    // The build will fail, but the later steps still need five usable strings, so short ones take
    // their place.
    for (int i = 0; i < 5; ++i) names[i] = "unknown";
  }
  result->all_names_ = names;
  result->has_json_name_ = proto.has_json_name();
  ValidateSymbolName(proto.name(), result->full_name(), proto);

  result->file_ = file_;
  result->number_ = proto.number();
  result->is_extension_ = is_extension;
  result->kest3_optional_ = proto.kest3_optional();
  result->options_ = DefaultOptions<FieldOptions>();
  if (proto.kest3_optional() && file_->edition_ != EDITION_KEST3) {
    AddError(result->full_name(), proto, ErrorLocation::TYPE,
             absl::StrCat("The [kest3_optional=true] option may only be set "
                          "on kest3fields, not ",
                          result->full_name()));
  }
  // Zero means that no type was declared. CrossLinkFieldType then derives it from what the type
  // name refers to, and ParseDefaultValue puts the default off until that is known.
  result->type_ = proto.has_type() ? static_cast<uint8_t>(proto.type()) : 0;
  result->label_ = static_cast<uint8_t>(
      proto.has_label() ? static_cast<int>(proto.label())
                        : static_cast<int>(FieldDescriptor::LABEL_OPTIONAL));
  if (is_extension && result->label_ == FieldDescriptor::LABEL_REQUIRED) {
    AddError(result->full_name(), proto, ErrorLocation::TYPE,
             absl::StrCat("The extension ", result->full_name(),
                          " cannot be required."));
  }
  // For an extension the parent is only the place of declaration, and the containing type stays
  // null until CrossLinkField has found the extendee. An ordinary field has the parent as its
  // containing type from the start.
  result->extension_scope_ = is_extension ? parent : nullptr;
  result->containing_type_ = is_extension ? nullptr : parent;
  result->default_value_string_ = nullptr;
  result->default_value_int64_ = 0;

  // Must follow the type and the label, as it uses both to decide how the text is read.
  ParseDefaultValue(proto, result);

  if (result->number_ <= 0) {
    AddError(result->full_name(), proto, ErrorLocation::NUMBER,
             "Field numbers must be positive integers.");
    // A replacement number is offered only for an ordinary field of a message; what an extension
    // may use is decided by the ranges of its extendee.
    if (parent != nullptr && !is_extension) {
      RequestFieldNumberSuggestion(parent);
    }
  }
  if (is_extension) {
    if (!proto.has_extendee()) {
      AddError(result->full_name(), proto, ErrorLocation::EXTENDEE,
               "FieldDescriptorKest.extendee not set for extension field.");
    }
    if (proto.has_oneof_index()) {
      AddError(result->full_name(), proto, ErrorLocation::TYPE,
               "FieldDescriptorKest.oneof_index should not be set for "
               "extensions.");
    }
  } else {
    // The upper limit is checked here for ordinary fields only. An extension's number is held
    // against the extendee's ranges in CrossLinkField.
    if (result->number_ > FieldDescriptor::kMaxNumber) {
      AddError(result->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute("Field numbers cannot be greater than $0.",
                                FieldDescriptor::kMaxNumber));
      RequestFieldNumberSuggestion(parent);
    }
    if (proto.has_extendee()) {
      AddError(result->full_name(), proto, ErrorLocation::EXTENDEE,
               "FieldDescriptorKest.extendee set for non-extension field.");
    }
    if (proto.has_oneof_index()) {
      if (proto.oneof_index() < 0 ||
          proto.oneof_index() >= parent->oneof_decl_count_) {
        AddError(result->full_name(), proto, ErrorLocation::TYPE,
                 absl::Substitute("FieldDescriptorKest.oneof_index $0 is out "
                                  "of range for type \"$1\".",
                                  proto.oneof_index(), parent->name()));
      } else {
        // Points into the parent's array, which BuildMessage has filled before it builds any
        // field. The way back, from the oneof to its fields, is made in CrossLinkMessage.
        result->containing_oneof_ = &parent->oneof_decls_[proto.oneof_index()];
      }
    }
  }

  {
    // The path is needed only for options to interpret.
    std::vector<int> options_path;
    if (proto.has_options()) {
      options_path = path;
      options_path.push_back(FieldDescriptorKest::kOptionsFieldNumber);
    }
    result->options_ = AllocateOptions(
        proto.options(), result->full_name(), result->full_name(),
        std::move(options_path), proto, proto.has_options());
  }
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const FieldDescriptor*>(result)));
}

// Converts the default as far as the declared type allows. Enum defaults, and defaults of fields
// without a declared type, only have their flag set here; CrossLinkFieldType does the rest.
void DescriptorBuilder::Impl::ParseDefaultValue(
    const FieldDescriptorKest& proto, FieldDescriptor* result) {
  if (!proto.has_default_value()) {
    // Zero, false or the empty string; enums take their first value when
    // cross-linked.
    if (result->type_ != 0 && FieldDescriptor::TypeToCppType(result->type()) ==
                                  FieldDescriptor::CPPTYPE_STRING) {
      // String fields without a default point at the shared empty string, so readers need not test
      // for null.
      result->default_value_string_ = &internal::GetEmptyString();
    }
    return;
  }
  result->has_default_value_ = true;
  if (result->type_ == 0) return;  // Resolved in cross-linking.
  const std::string& text = proto.default_value();
  if (result->label_ == FieldDescriptor::LABEL_REPEATED) {
    AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
             "Repeated fields can't have default values.");
    return;
  }
  bool ok = true;
  switch (FieldDescriptor::TypeToCppType(result->type())) {
    case FieldDescriptor::CPPTYPE_INT32:
      ok = ParseIntegerDefault(text, &result->default_value_int32_);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      ok = ParseIntegerDefault(text, &result->default_value_int64_);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      ok = ParseIntegerDefault(text, &result->default_value_uint32_);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      ok = ParseIntegerDefault(text, &result->default_value_uint64_);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      ok = ParseDoubleDefault(text, &result->default_value_double_);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double value;
      ok = ParseDoubleDefault(text, &value);
      result->default_value_float_ = io::SafeDoubleToFloat(value);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      // Exactly these two words are taken; "1" or "True" is an error.
      if (text == "true") {
        result->default_value_bool_ = true;
      } else if (text == "false") {
        result->default_value_bool_ = false;
      } else {
        AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                 "Boolean default must be true or false.");
      }
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      if (result->type() == FieldDescriptor::TYPE_BYTES) {
        std::string unescaped;
        // Defaults of bytes fields are written with C escapes, since they may hold bytes that
        // cannot stand in text: a backslash followed by 001 gives one byte. String defaults are
        // taken as they are.
        if (!absl::CUnescape(text, &unescaped)) {
          AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                   "Invalid escaping in default value.");
          unescaped.clear();
        }
        result->default_value_string_ = alloc_->AllocateString(unescaped);
      } else {
        result->default_value_string_ = alloc_->AllocateString(text);
      }
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      return;  // Resolved in cross-linking.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
               "Messages can't have default values.");
      // Clearing the flag keeps CrossLinkFieldType from reporting the same mistake again for this
      // field.
      result->has_default_value_ = false;
      return;
  }
  if (!ok) {
    AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
             absl::StrCat("Couldn't parse default value \"", text, "\"."));
  }
}

void DescriptorBuilder::Impl::BuildOneof(const OneofDescriptorKest& proto,
                                         Descriptor* parent,
                                         OneofDescriptor* result,
                                         std::vector<int> path) {
  result->all_names_ = AllocateNames(proto.name(), parent->full_name());
  const std::string& full_name = result->all_names_[1];
  ValidateSymbolName(proto.name(), full_name, proto);
  result->containing_type_ = parent;
  // Members are counted in CrossLinkMessage, which also sets fields_ to the first of them; a count
  // of zero is how it recognizes the first member.
  result->field_count_ = 0;
  result->fields_ = nullptr;
  path.push_back(OneofDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const OneofDescriptor*>(result)));
}

void DescriptorBuilder::Impl::BuildExtensionRange(
    const DescriptorKest::ExtensionRange& proto, const Descriptor* parent,
    Descriptor::ExtensionRange* result, std::vector<int> path) {
  // The end is exclusive, as in reserved ranges of messages: 100 to 200 covers 100 up to 199.
  result->start_ = proto.start();
  result->end_ = proto.end();
  result->containing_type_ = parent;
  if (result->start_ <= 0) {
    AddError(parent->full_name(), proto, ErrorLocation::NUMBER,
             "Extension numbers must be positive integers.");
  }
  if (result->end_ <= result->start_) {
    AddError(parent->full_name(), proto, ErrorLocation::NUMBER,
             "Extension range end number must be greater than start number.");
  }
  path.push_back(DescriptorKest::ExtensionRange::kOptionsFieldNumber);
  // A range has no name of its own, so its options are resolved and reported under the name of the
  // message.
  result->options_ =
      AllocateOptions(proto.options(), parent->full_name(), parent->full_name(),
                      std::move(path), proto, proto.has_options());
}

// ---------------------------------------------------------------------------
// Enums

void DescriptorBuilder::Impl::BuildEnum(const EnumDescriptorKest& proto,
                                        const Descriptor* parent,
                                        EnumDescriptor* result,
                                        std::vector<int> path) {
  const std::string& scope =
      parent == nullptr ? file_->package() : parent->full_name();
  result->all_names_ = AllocateNames(proto.name(), scope);
  const std::string& full_name = result->all_names_[1];
  ValidateSymbolName(proto.name(), full_name, proto);
  result->file_ = file_;
  result->containing_type_ = parent;
  result->visibility_ = static_cast<uint8_t>(proto.visibility());
  result->options_ = DefaultOptions<EnumOptions>();

  // An enum without values is an error, but the build goes on, and the code below copes with an
  // empty list.
  if (proto.value_size() == 0) {
    AddError(result->full_name(), proto, ErrorLocation::NAME,
             "Enums must contain at least one value.");
  }
  result->value_count_ = proto.value_size();
  result->values_ =
      alloc_->AllocateArray<EnumValueDescriptor>(proto.value_size());
  for (int i = 0; i < proto.value_size(); ++i) {
    std::vector<int> p = path;
    p.push_back(EnumDescriptorKest::kValueFieldNumber);
    p.push_back(i);
    BuildEnumValue(proto.value(i), result, &result->values_[i], std::move(p));
  }
  result->reserved_range_count_ = proto.reserved_range_size();
  result->reserved_ranges_ =
      alloc_->AllocateArray<EnumDescriptor::ReservedRange>(
          proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const auto& range = proto.reserved_range(i);
    // Enum ranges include their end, so start and end may be equal: 5 to 5 reserves one number.
    // That is why this test uses "<" where the one for messages uses "<=".
    if (range.end() < range.start()) {
      AddError(result->full_name(), range, ErrorLocation::NUMBER,
               "Reserved range end number must be greater than start number.");
    }
    result->reserved_ranges_[i].start = range.start();
    result->reserved_ranges_[i].end = range.end();
  }
  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ =
      alloc_->AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    result->reserved_names_[i] =
        alloc_->AllocateString(proto.reserved_name(i));
  }
  {
    // The path is needed only for options to interpret.
    std::vector<int> options_path;
    if (proto.has_options()) {
      options_path = path;
      options_path.push_back(EnumDescriptorKest::kOptionsFieldNumber);
    }
    result->options_ = AllocateOptions(
        proto.options(), result->full_name(), result->full_name(),
        std::move(options_path), proto, proto.has_options());
  }
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const EnumDescriptor*>(result)));

  int sequential = 0;
  if (result->value_count_ > 0) {
    // Counts the leading values numbered without gaps from the first one on. For 5, 6, 7, 10 the
    // result is 3, and the value numbered n is at index n - 5 for those three. The first value
    // need not be zero, and an enum without values gets 0.
    sequential = 1;
    while (sequential < result->value_count_ &&
           static_cast<int64_t>(result->values_[sequential].number_) ==
               static_cast<int64_t>(result->values_[0].number_) + sequential) {
      ++sequential;
    }
  }
  result->sequential_value_limit_ = sequential;
  CheckEnumRanges(proto, result);
}

void DescriptorBuilder::Impl::CheckEnumRanges(const EnumDescriptorKest& proto,
                                              EnumDescriptor* result) {
  // Enum reserved ranges include their end.
  const RangeIndex reserved(
      result->reserved_range_count_, result->reserved_ranges_,
      [](const EnumDescriptor::ReservedRange& r) {
        // The inclusive end is made exclusive by adding one, in 64 bits, because the largest int
        // is a legal end and the addition would otherwise overflow.
        return std::pair<int64_t, int64_t>(r.start,
                                           static_cast<int64_t>(r.end) + 1);
      });
  for (int i = 0; i < result->reserved_range_count_; ++i) {
    const auto& a = result->reserved_ranges_[i];
    for (int j :
         reserved.Overlapping(a.start, static_cast<int64_t>(a.end) + 1)) {
      // As in CheckMessageRanges, skips the range itself and pairs already reported. The message
      // prints the ends without subtracting one, as they are inclusive here.
      if (j <= i) continue;
      const auto& b = result->reserved_ranges_[j];
      AddError(result->full_name(), proto.reserved_range(i),
               ErrorLocation::NUMBER,
               absl::Substitute("Reserved range $0 to $1 overlaps with "
                                "already-defined range $2 to $3.",
                                b.start, b.end, a.start, a.end));
    }
  }
  absl::flat_hash_set<std::string> reserved_names;
  for (int i = 0; i < result->reserved_name_count_; ++i) {
    const std::string& reserved = *result->reserved_names_[i];
    if (!reserved_names.insert(reserved).second) {
      AddError(reserved, proto, ErrorLocation::NAME,
               absl::Substitute("Enum value \"$0\" is reserved multiple times.",
                                reserved));
    }
  }
  for (int i = 0; i < result->value_count_; ++i) {
    const EnumValueDescriptor* value = &result->values_[i];
    const int64_t number = value->number();
    // A reserved range 2 to 4 is held as [2, 5), so a value numbered 4 is caught and one numbered
    // 5 is not.
    for (int j : reserved.Overlapping(number, number + 1)) {
      AddError(value->full_name(), proto.reserved_range(j),
               ErrorLocation::NUMBER,
               absl::Substitute("Enum value \"$0\" uses reserved number $1.",
                                value->name(), value->number()));
    }
    if (reserved_names.contains(value->name())) {
      AddError(
          value->full_name(), proto.value(i), ErrorLocation::NAME,
          absl::Substitute("Enum value \"$0\" is reserved.", value->name()));
    }
  }
}

// For the enum "p.M.Color" and the value RED, the full name is "p.M.RED" and not "p.M.Color.RED".
// Two enums side by side can therefore clash over a value name.
void DescriptorBuilder::Impl::BuildEnumValue(
    const EnumValueDescriptorKest& proto, const EnumDescriptor* parent,
    EnumValueDescriptor* result, std::vector<int> path) {
  // Enum values are siblings of their enum: their full name is in the
  // enum's parent scope.
  result->all_names_ =
      AllocateNames(proto.name(), ParentScope(parent->full_name()));
  const std::string& full_name = result->all_names_[1];
  ValidateSymbolName(proto.name(), full_name, proto);
  result->number_ = proto.number();
  result->type_ = parent;
  path.push_back(EnumValueDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());

  // The value is a symbol of the enum's scope (its parent type or the
  // file), and also a child of the enum for lookups within one enum.
  const Symbol symbol(static_cast<const EnumValueDescriptor*>(result));
  const bool added_to_outer_scope =
      AddSymbol(result->full_name(), parent->containing_type(), result->name(),
                proto, symbol);
  // Done whether or not the outer registration worked, since the two results together tell what
  // kind of clash there is.
  const bool added_to_inner_scope =
      file_tables_->AddAliasUnderParent(parent, result->name(), symbol);
  // New within its enum but taken outside: for instance, two enums in one package both define RED.
  // AddSymbol has reported the clash already, and this second error explains the scoping rule
  // behind it. If both registrations fail, the name is repeated within one enum, and the first
  // error is clear enough.
  if (added_to_inner_scope && !added_to_outer_scope) {
    const std::string outer_scope =
        parent->containing_type() == nullptr
            ? std::string("the global scope")
            : absl::StrCat("\"", parent->containing_type()->full_name(), "\"");
    AddError(
        result->full_name(), proto, ErrorLocation::NAME,
        absl::StrCat("Note that enum values use C++ scoping rules, "
                     "meaning that enum values are siblings of their "
                     "type, not children of it.  Therefore, \"",
                     result->name(), "\" must be unique within ", outer_scope,
                     ", not just within \"", parent->name(), "\"."));
  }
  file_tables_->AddEnumValueByNumber(result);
}

// ---------------------------------------------------------------------------
// Services

void DescriptorBuilder::Impl::BuildService(const ServiceDescriptorKest& proto,
                                           ServiceDescriptor* result,
                                           std::vector<int> path) {
  // Services exist at file level only, so the package is always the scope.
  result->all_names_ = AllocateNames(proto.name(), file_->package());
  const std::string& full_name = result->all_names_[1];
  ValidateSymbolName(proto.name(), full_name, proto);
  result->file_ = file_;
  result->options_ = DefaultOptions<ServiceOptions>();
  result->method_count_ = proto.method_size();
  result->methods_ =
      alloc_->AllocateArray<MethodDescriptor>(proto.method_size());
  for (int i = 0; i < proto.method_size(); ++i) {
    std::vector<int> p = path;
    p.push_back(ServiceDescriptorKest::kMethodFieldNumber);
    p.push_back(i);
    BuildMethod(proto.method(i), result, &result->methods_[i], std::move(p));
  }
  path.push_back(ServiceDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());
  // The null parent makes AddSymbol file the service under the file itself.
  AddSymbol(result->full_name(), nullptr, result->name(), proto,
            Symbol(static_cast<const ServiceDescriptor*>(result)));
}

// Sets the names, streaming flags and options. The input and output types may be declared later in
// the file, so they are left for CrossLinkMethod.
void DescriptorBuilder::Impl::BuildMethod(const MethodDescriptorKest& proto,
                                          const ServiceDescriptor* parent,
                                          MethodDescriptor* result,
                                          std::vector<int> path) {
  result->all_names_ = AllocateNames(proto.name(), parent->full_name());
  const std::string& full_name = result->all_names_[1];
  ValidateSymbolName(proto.name(), full_name, proto);
  result->service_ = parent;
  result->client_streaming_ = proto.client_streaming();
  result->server_streaming_ = proto.server_streaming();
  path.push_back(MethodDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const MethodDescriptor*>(result)));
}

// ---------------------------------------------------------------------------
// Cross-linking

void DescriptorBuilder::Impl::CrossLinkMessage(Descriptor* message,
                                               const DescriptorKest& proto) {
  // The count comes from the descriptor and not from the proto: where the nesting limit was hit it
  // is zero, although the proto has nested types.
  for (int i = 0; i < message->nested_type_count_; ++i) {
    CrossLinkMessage(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->field_count_; ++i) {
    CrossLinkField(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    CrossLinkField(&message->extensions_[i], proto.extension(i));
  }

  // Oneof members must be consecutive; count them.
  for (int i = 0; i < message->field_count_; ++i) {
    const FieldDescriptor* field = &message->fields_[i];
    if (field->containing_oneof_ == nullptr) continue;
    OneofDescriptor* oneof =
        const_cast<OneofDescriptor*>(field->containing_oneof_);
    // A oneof stores its members as a pointer to the first one and a count, both into the
    // message's own field array, so its members must be neighbours there.
    if (oneof->field_count_ == 0) {
      oneof->fields_ = field;
    } else if (oneof->fields_ + oneof->field_count_ != field) {
      // If fields a and c are in the oneof and b, between them, is not, then at c the expected
      // position is that of b. The message names b as the field that came too early.
      AddError(message->full_name(), proto.field(i), ErrorLocation::TYPE,
               absl::Substitute("Fields in the same oneof must be defined "
                                "consecutively. \"$0\" cannot be defined "
                                "before the completion of the \"$1\" oneof "
                                "definition.",
                                oneof->fields_[oneof->field_count_].name(),
                                oneof->name()));
    }
    ++oneof->field_count_;
  }
  int first_synthetic = -1;
  for (int i = 0; i < message->oneof_decl_count_; ++i) {
    OneofDescriptor* oneof = &message->oneof_decls_[i];
    // The count was made by the loop above, so a zero here means that no field refers to this
    // oneof.
    if (oneof->field_count_ == 0) {
      AddError(oneof->full_name(), proto.oneof_decl(i), ErrorLocation::NAME,
               "Oneof must have at least one field.");
      continue;
    }
    bool synthetic = false;
    for (int j = 0; j < oneof->field_count_; ++j) {
      if (oneof->fields_[j].kest3_optional_) {
        // An optional kest3 field is represented by a oneof of its own, called synthetic here,
        // which must hold that one field and nothing else.
        if (oneof->field_count_ != 1) {
          AddError(message->full_name(), proto.oneof_decl(i),
                   ErrorLocation::OTHER,
                   "Fields with kest3_optional set must be a member of a "
                   "one-field oneof");
        }
        synthetic = true;
      }
    }
    if (synthetic) {
      // Remembers the first synthetic oneof; a real one after it is an error, because the real
      // ones are told apart by their position alone.
      if (first_synthetic == -1) first_synthetic = i;
    } else if (first_synthetic != -1) {
      AddError(message->full_name(), proto.oneof_decl(i), ErrorLocation::OTHER,
               "Synthetic oneofs must be after all other oneofs");
    }
  }
  // The real oneofs are those in front. With two real ones followed by three synthetic ones,
  // first_synthetic is 2, which is also the number of real ones.
  message->real_oneof_decl_count_ =
      first_synthetic == -1 ? message->oneof_decl_count_ : first_synthetic;
}

// Finds the extendee, then the field's type, and then enters the field by number. The extendee has
// to come first, because the tables by number are keyed on the containing type.
void DescriptorBuilder::Impl::CrossLinkField(FieldDescriptor* field,
                                             const FieldDescriptorKest& proto) {
  if (proto.has_extendee()) {
    Symbol extendee = LookupSymbol(
        proto.extendee(), field->full_name(),
        DescriptorPool::PLACEHOLDER_EXTENDABLE_MESSAGE, LOOKUP_ALL);
    if (extendee.IsNull()) {
      AddNotDefinedError(field->full_name(), proto, ErrorLocation::EXTENDEE,
                         proto.extendee());
      // Without an extendee there is no message to number the field in, so the remaining steps are
      // left out.
      return;
    }
    if (extendee.type() != Symbol::MESSAGE) {
      AddError(
          field->full_name(), proto, ErrorLocation::EXTENDEE,
          absl::StrCat("\"", proto.extendee(), "\" is not a message type."));
      return;
    }
    field->containing_type_ = extendee.descriptor();
    // An extension may only use a number that the extended message has set aside in one of its
    // extension ranges.
    if (FindExtensionRange(field->containing_type_, field->number()) ==
        nullptr) {
      AddError(field->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute("\"$0\" does not declare $1 as an extension "
                                "number.",
                                field->containing_type()->full_name(),
                                field->number()));
    }
  }

  CrossLinkFieldType(field, proto);

  if (field->containing_oneof_ != nullptr &&
      field->label_ != FieldDescriptor::LABEL_OPTIONAL) {
    AddError(field->full_name(), proto, ErrorLocation::NAME,
             "Fields of oneofs must themselves have label LABEL_OPTIONAL.");
  }

  // Still null for an extension whose extendee was not given at all; BuildFieldOrExtension has
  // reported that.
  if (field->containing_type_ == nullptr) return;
  // Catches two fields or extensions of this file that use one number in the same message. The
  // field entered first keeps it, and the later one gets the error.
  if (!file_tables_->AddFieldByNumber(field)) {
    const FieldDescriptor* other = file_tables_->FindFieldByNumber(
        field->containing_type(), field->number());
    const std::string containing_name = field->containing_type()->full_name();
    if (field->is_extension()) {
      AddError(field->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute("Extension number $0 has already been used in "
                                "\"$1\" by extension \"$2\".",
                                field->number(), containing_name,
                                other == nullptr ? "" : other->full_name()));
    } else {
      const int next = NextFreeFieldNumber(field->containing_type());
      AddError(field->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute(
                   "Field number $0 has already been used in \"$1\" by field "
                   "\"$2\". $3.",
                   field->number(), containing_name,
                   other == nullptr ? "" : other->name(),
                   next <= FieldDescriptor::kMaxNumber
                       ? absl::StrCat("Next available field number is ", next)
                       : std::string("There are no available field numbers")));
    }
    // A field that lost its number must not go on to the pool's table of extensions.
    return;
  }
  // The pool's table also knows the extensions from other files. Such a clash is only a warning,
  // so both files can be loaded, unlike a clash within one file.
  if (field->is_extension() && !tables_->AddExtension(field)) {
    const FieldDescriptor* other =
        tables_->FindExtension(field->containing_type(), field->number());
    AddWarning(
        field->full_name(), proto, ErrorLocation::NUMBER,
        absl::Substitute("Extension number $0 has already been used in "
                         "\"$1\" by extension \"$2\" defined in $3.",
                         field->number(), field->containing_type()->full_name(),
                         other->full_name(), other->file()->name()));
  }
}

void DescriptorBuilder::Impl::CrossLinkFieldType(
    FieldDescriptor* field, const FieldDescriptorKest& proto) {
  if (!proto.has_type_name()) {
    // These kinds need a type name, and so does a field without a declared type, since the name is
    // then all there is to go by. Other fields are complete without one.
    if (field->type_ == FieldDescriptor::TYPE_MESSAGE ||
        field->type_ == FieldDescriptor::TYPE_GROUP ||
        field->type_ == FieldDescriptor::TYPE_ENUM || field->type_ == 0) {
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               "Field with message or enum type missing type_name.");
    }
    return;
  }
  if (field->type_ != 0 && field->type_ != FieldDescriptor::TYPE_MESSAGE &&
      field->type_ != FieldDescriptor::TYPE_GROUP &&
      field->type_ != FieldDescriptor::TYPE_ENUM) {
    AddError(field->full_name(), proto, ErrorLocation::TYPE,
             "Field with primitive type has type_name.");
    return;
  }

  if (pool_->lazily_build_dependencies()) {
    // Stored by name and resolved on first use. Without a declared type and
    // with the type not built yet, the kind is decided on first use too.
    field->type_once_ = alloc_->AllocateArray<absl::once_flag>(1);
    // Names are resolved relative to the field's scope at first use, so
    // keep them fully qualified when they are not already.
    Symbol found = LookupSymbolNoPlaceholder(proto.type_name(),
                                             field->full_name(), LOOKUP_TYPES,
                                             /*build_it=*/false);
    // The leading dot makes the stored name absolute, so it gives the same result later without
    // the field's scope. A name not found in what is already built is kept as written.
    field->lazy_type_name_ = alloc_->AllocateString(
        found.IsNull() ? proto.type_name()
                       : absl::StrCat(".", found.full_name()));
    if (field->type_ == 0) {
      // Message is the assumption when the kind cannot be told yet; lazy_kind_ below records that
      // it is no more than that.
      field->type_ = found.enum_descriptor() != nullptr
                         ? FieldDescriptor::TYPE_ENUM
                         : FieldDescriptor::TYPE_MESSAGE;
      field->lazy_kind_ = found.IsNull();
    }
    if (proto.has_default_value() &&
        (field->type_ == FieldDescriptor::TYPE_ENUM || field->lazy_kind_)) {
      // The text is kept because it can be matched with a value only when the enum is known, and
      // the kind itself may still turn out to be an enum.
      field->lazy_default_value_enum_name_ =
          alloc_->AllocateString(proto.default_value());
    }
    return;
  }

  // Decides only which kind of placeholder to make if the type is unknown. A field without a
  // declared type gets a message placeholder.
  const bool expecting_enum = field->type_ == FieldDescriptor::TYPE_ENUM;
  Symbol type =
      LookupSymbol(proto.type_name(), field->full_name(),
                   expecting_enum ? DescriptorPool::PLACEHOLDER_ENUM
                                  : DescriptorPool::PLACEHOLDER_MESSAGE,
                   LOOKUP_TYPES);
  if (type.IsNull()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool weak = field->options().weak();
#pragma GCC diagnostic pop
    if (weak) {
      // A weak field may lack its real type: it is linked to the Empty message instead. The lookup
      // goes past the import check, as the file has no reason to import Empty.
      type = FindSymbolNotEnforcingDeps("orvane.kestrium.Empty");
    }
    if (type.IsNull()) {
      AddNotDefinedError(field->full_name(), proto, ErrorLocation::TYPE,
                         proto.type_name());
      return;
    }
  }
  // The declared type was left out, so the symbol found determines it.
  if (field->type_ == 0) {
    if (type.type() == Symbol::MESSAGE) {
      field->type_ = FieldDescriptor::TYPE_MESSAGE;
    } else if (type.type() == Symbol::ENUM) {
      field->type_ = FieldDescriptor::TYPE_ENUM;
    } else {
      // Possible in spite of LOOKUP_TYPES: for a name with several parts the lookup returns
      // whatever the last part names, which may be a field, for example.
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               absl::StrCat("\"", proto.type_name(), "\" is not a type."));
      return;
    }
  }
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // Null if the symbol is an enum although the field was declared as a message or group, which
    // is the error reported next.
    field->message_type_ = type.descriptor();
    if (field->message_type_ == nullptr) {
      AddError(
          field->full_name(), proto, ErrorLocation::TYPE,
          absl::StrCat("\"", proto.type_name(), "\" is not a message type."));
      return;
    }
    // Reached with the flag set when the field had no declared type, since ParseDefaultValue could
    // not know then that it was a message.
    if (field->has_default_value_) {
      AddError(field->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
               "Messages can't have default values.");
    }
  } else {
    field->enum_type_ = type.enum_descriptor();
    if (field->enum_type_ == nullptr) {
      AddError(
          field->full_name(), proto, ErrorLocation::TYPE,
          absl::StrCat("\"", proto.type_name(), "\" is not an enum type."));
      return;
    }
    if (field->enum_type_->is_placeholder()) {
      // A placeholder has one value; take it.
      field->default_value_enum_ = field->enum_type_->value(0);
      // The real values are unknown, so the named default cannot be checked; the field is treated
      // as having none.
      field->has_default_value_ = false;
    } else if (field->has_default_value_) {
      const std::string& text = proto.default_value();
      if (!IsIdentifier(text) || text.empty()) {
        AddError(field->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                 "Default value for an enum field must be an identifier.");
      } else {
        // Searches within the enum itself, so a value of a sibling enum with the same scope is not
        // accepted.
        const EnumValueDescriptor* value =
            field->enum_type_->FindValueByName(text);
        if (value == nullptr) {
          AddError(field->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                   absl::StrCat("Enum type \"", field->enum_type_->full_name(),
                                "\" has no value named \"", text, "\"."));
        }
        field->default_value_enum_ = value;
      }
    } else if (field->enum_type_->value_count() > 0) {
      // Without an explicit default an enum field starts at the first declared value, which need
      // not be the one numbered zero.
      field->default_value_enum_ = field->enum_type_->value(0);
    } else {
      field->default_value_enum_ = nullptr;
    }
  }
}

void DescriptorBuilder::Impl::CrossLinkMethod(
    MethodDescriptor* method, const MethodDescriptorKest& proto) {
  if (pool_->lazily_build_dependencies()) {
    // In a lazy pool only the names are stored, each with its own once flag, so input and output
    // types are resolved separately on first use.
    method->input_type_.SetLazy(alloc_->AllocateString(proto.input_type()),
                                alloc_->AllocateArray<absl::once_flag>(1));
    method->output_type_.SetLazy(alloc_->AllocateString(proto.output_type()),
                                 alloc_->AllocateArray<absl::once_flag>(1));
    return;
  }
  // Holds what differs between input and output, so that one loop can treat both. The name is a
  // reference into the proto and is not kept beyond this call.
  struct Side {
    const std::string& name;
    internal::LazyDescriptor* target;
    ErrorLocation location;
  };
  const Side sides[] = {
      {proto.input_type(), &method->input_type_, ErrorLocation::INPUT_TYPE},
      {proto.output_type(), &method->output_type_, ErrorLocation::OUTPUT_TYPE},
  };
  for (const Side& side : sides) {
    // Like a field's type: symbols that are not types (the method itself,
    // for one) do not hide a message of the same name further out.
    Symbol type =
        LookupSymbol(side.name, method->full_name(),
                     DescriptorPool::PLACEHOLDER_MESSAGE, LOOKUP_TYPES);
    if (type.IsNull()) {
      // The loop goes on after an error, so a method with two bad types gets both reported.
      AddNotDefinedError(method->full_name(), proto, side.location, side.name);
    } else if (type.type() != Symbol::MESSAGE) {
      AddError(method->full_name(), proto, side.location,
               absl::StrCat("\"", side.name, "\" is not a message type."));
    } else {
      side.target->Set(type.descriptor());
    }
  }
}

void DescriptorBuilder::Impl::RequestFieldNumberSuggestion(
    const Descriptor* message) {
  // The fields of a message are built one after another, so its entry, if
  // any, is the last.
  if (suggestions_.empty() || suggestions_.back().first != message) {
    // Relies on BuildMessage finishing all the fields of a message before it turns to the nested
    // types; otherwise one message could end up with several entries.
    suggestions_.emplace_back(message, 0);
  }
  ++suggestions_.back().second;
}

std::vector<int> DescriptorBuilder::Impl::FreeFieldNumbers(
    const Descriptor* message, bool for_suggestions, int count) {
  // Gathers all that is in use as half-open ranges, a single number n as [n, n + 1), and leaves
  // sorting and overlaps to FreeNumbers.
  std::vector<std::pair<int64_t, int64_t>> taken;
  for (int i = 0; i < message->field_count_; ++i) {
    const int64_t n = message->fields_[i].number_;
    taken.emplace_back(n, n + 1);
  }
  for (int i = 0; i < message->extension_range_count_; ++i) {
    const auto& r = message->extension_ranges_[i];
    taken.emplace_back(r.start_, r.end_);
  }
  for (int i = 0; i < message->reserved_range_count_; ++i) {
    const auto& r = message->reserved_ranges_[i];
    taken.emplace_back(r.start, r.end);
  }
  // A suggestion is stricter than the plain search: it also stays clear of the numbers of
  // extensions declared inside the message and of the block the library reserves for itself.
  if (for_suggestions) {
    for (int i = 0; i < message->extension_count_; ++i) {
      const int64_t n = message->extensions_[i].number_;
      taken.emplace_back(n, n + 1);
    }
    // The last reserved number is included in the block, so one is added to make the end
    // exclusive.
    taken.emplace_back(FieldDescriptor::kFirstReservedNumber,
                       int64_t{FieldDescriptor::kLastReservedNumber} + 1);
  }
  return FreeNumbers(std::move(taken), count);
}

int DescriptorBuilder::Impl::NextFreeFieldNumber(const Descriptor* message) {
  // The same for every clash in the message: computed once.
  auto it = next_free_field_number_.find(message);
  if (it == next_free_field_number_.end()) {
    std::vector<int> free = FreeFieldNumbers(message, false, 1);
    // One past the largest number stands for "none free"; CrossLinkField compares with kMaxNumber
    // to choose its wording. The cached answer stays right because field numbers do not change
    // during cross-linking.
    it = next_free_field_number_
             .emplace(message, free.empty() ? FieldDescriptor::kMaxNumber + 1
                                            : free[0])
             .first;
  }
  return it->second;
}

const Descriptor::ExtensionRange* DescriptorBuilder::Impl::FindExtensionRange(
    const Descriptor* extendee, int number) {
  // The index for an extendee is built at the first question about it, so many extensions of one
  // message do not each scan all of its ranges.
  auto inserted = extension_range_indexes_.try_emplace(extendee);
  ExtensionRangeIndex& index = inserted.first->second;
  if (inserted.second) {
    const int count = extendee->extension_range_count();
    for (int i = 0; i < count; ++i) {
      index.by_start.emplace_back(extendee->extension_range(i)->start_number(),
                                  i);
    }
    std::sort(index.by_start.begin(), index.by_start.end());
    for (int i = 0; i < count; ++i) {
      const int candidate = index.by_start[i].second;
      // Slot i holds the range that ends last among the first i + 1 in order of their start. For
      // [10, 50), [20, 30) and [100, 200) the slots are 0, 0, 2.
      index.ending_last.push_back(
          i > 0 && extendee->extension_range(index.ending_last[i - 1])
                           ->end_number() >=
                       extendee->extension_range(candidate)->end_number()
              ? index.ending_last[i - 1]
              : candidate);
    }
  }
  // Of the ranges starting at or before the number, the one ending last
  // holds it if any does.
  const size_t starting_before =
      std::upper_bound(index.by_start.begin(), index.by_start.end(),
                       std::make_pair(number, std::numeric_limits<int>::max())) -
      index.by_start.begin();
  // No range starts at or below the number, so none can hold it; the subtraction below also needs
  // at least one.
  if (starting_before == 0) return nullptr;
  const Descriptor::ExtensionRange* range =
      extendee->extension_range(index.ending_last[starting_before - 1]);
  // With the ranges above, 40 has two starts before it and slot 1 gives [10, 50), which holds it.
  // For 60 the same range is found, but 60 is past its end, so the result is null.
  return number < range->end_number() ? range : nullptr;
}

const ExtensionRangeOptions::Declaration*
DescriptorBuilder::Impl::FindDeclaration(
    const Descriptor::ExtensionRange* range, int number) {
  // Maps each declared number to its position at the first call for a range and answers from that
  // map afterwards, so the declarations must be settled before this is first used.
  const ExtensionRangeOptions& options = range->options();
  auto inserted = declaration_indexes_.try_emplace(range);
  if (inserted.second) {
    for (int i = 0; i < options.declaration_size(); ++i) {
      // When a number is declared more than once, the first declaration is the one kept.
      inserted.first->second.try_emplace(options.declaration(i).number(), i);
    }
  }
  auto it = inserted.first->second.find(number);
  return it == inserted.first->second.end() ? nullptr
                                             : &options.declaration(it->second);
}

// Adds one error with suggestions for each message that had unusable field numbers. As those
// numbers are errors already, this does not make an otherwise good file fail.
void DescriptorBuilder::Impl::SuggestFieldNumbers() {
  for (const auto& entry : suggestions_) {
    const Descriptor* message = entry.first;
    const std::vector<int> suggested =
        FreeFieldNumbers(message, true, std::min(entry.second, 3));
    AddError(message->full_name(), DescriptorKest::default_instance(),
             ErrorLocation::NUMBER,
             absl::StrCat("Suggested field numbers for ", message->full_name(),
                          ": ", absl::StrJoin(suggested, ", ")));
  }
}

}  // namespace internal


// ===========================================================================
// Entry point

const FileDescriptor* internal::DescriptorBuilder::BuildFile(
    DescriptorPool* pool, const FileDescriptorKest& proto,
    DescriptorPool::ErrorCollector* error_collector) {
  // A builder serves one file: errors, imports and queued options are collected in its members and
  // go away with it.
  Impl builder(pool, error_collector);
  return builder.Build(proto);
}

const FileDescriptor* internal::DescriptorBuilder::BuildFile(
    DescriptorPool* pool, FileDescriptorKest* proto,
    std::unique_ptr<Arena>* proto_arena,
    DescriptorPool::ErrorCollector* error_collector) {
  // As above, but the message can be changed, which allows its source code info to be taken over
  // instead of copied.
  Impl builder(pool, error_collector);
  return builder.BuildTakingSourceInfo(proto, proto_arena);
}

const FileDescriptor* internal::DescriptorBuilder::Impl::BuildTakingSourceInfo(
    FileDescriptorKest* proto, std::unique_ptr<Arena>* proto_arena) {
  // Taking over works for a message on the heap or on the arena that came with it. Any other arena
  // belongs to someone who may free it while the file still points into it.
  if (proto->GetArena() != nullptr &&
      (proto_arena == nullptr || proto->GetArena() != proto_arena->get())) {
    return Build(*proto);  // An arena the caller keeps: copy.
  }
  // BuildFileImpl sees by this pointer that it may take the source info; while it is null, the
  // info is copied.
  source_info_owner_ = proto;
  const FileDescriptor* result = Build(*proto);
  if (result != nullptr && source_info_on_proto_arena_) {
    // The arena changes hands only if the file was built and points into it. After a failure, or
    // when an identical file was already there, the caller keeps it. After the release the
    // caller's pointer is empty, and the message lives as long as the file's arena.
    alloc_->arena()->Own(proto_arena->release());
  }
  return result;
}

}  // namespace kestrium
}  // namespace orvane
