"""In-memory model of parsed and linked .kest files.

The parser (kest_parse) fills these objects with what a file declares; the
linker (kest_link) then resolves type names, interprets options and resolves
features in place.  After linking, the model holds everything the stage-0
class writer and the descriptor encoder need:

  * full names, C++ names and the nesting of every message and enum;
  * per field: number, label, type, the resolved message or enum type, the
    explicit default (as text and as a value), oneof membership, has-bit
    mode, packedness and the resolved features;
  * extension ranges, reserved ranges and names, enum values;
  * every element's options, both as written (uninterpreted) and as an
    interpreted options message (a MessageValue of the options type).

Only the standard library is used, so that the tool runs before any part of
the runtime exists.
"""

# Field types, numbered as FieldDescriptorKest.Type.
TYPE_DOUBLE = 1
TYPE_FLOAT = 2
TYPE_INT64 = 3
TYPE_UINT64 = 4
TYPE_INT32 = 5
TYPE_FIXED64 = 6
TYPE_FIXED32 = 7
TYPE_BOOL = 8
TYPE_STRING = 9
TYPE_GROUP = 10
TYPE_MESSAGE = 11
TYPE_BYTES = 12
TYPE_UINT32 = 13
TYPE_ENUM = 14
TYPE_SFIXED32 = 15
TYPE_SFIXED64 = 16
TYPE_SINT32 = 17
TYPE_SINT64 = 18

# The scalar type keywords of the schema language.
PRIMITIVE_TYPES = {
    'double': TYPE_DOUBLE, 'float': TYPE_FLOAT, 'int64': TYPE_INT64,
    'uint64': TYPE_UINT64, 'int32': TYPE_INT32, 'fixed64': TYPE_FIXED64,
    'fixed32': TYPE_FIXED32, 'bool': TYPE_BOOL, 'string': TYPE_STRING,
    'group': TYPE_GROUP, 'bytes': TYPE_BYTES, 'uint32': TYPE_UINT32,
    'sfixed32': TYPE_SFIXED32, 'sfixed64': TYPE_SFIXED64,
    'sint32': TYPE_SINT32, 'sint64': TYPE_SINT64,
}
TYPE_NAMES = {v: k for k, v in PRIMITIVE_TYPES.items()}
TYPE_NAMES[TYPE_MESSAGE] = 'message'
TYPE_NAMES[TYPE_ENUM] = 'enum'

# Labels, numbered as FieldDescriptorKest.Label.
LABEL_OPTIONAL = 1
LABEL_REQUIRED = 2
LABEL_REPEATED = 3
LABEL_NAMES = {LABEL_OPTIONAL: 'optional', LABEL_REQUIRED: 'required',
               LABEL_REPEATED: 'repeated'}

# C++ types, numbered as FieldDescriptor::CppType.
CPPTYPE_INT32 = 1
CPPTYPE_INT64 = 2
CPPTYPE_UINT32 = 3
CPPTYPE_UINT64 = 4
CPPTYPE_DOUBLE = 5
CPPTYPE_FLOAT = 6
CPPTYPE_BOOL = 7
CPPTYPE_ENUM = 8
CPPTYPE_STRING = 9
CPPTYPE_MESSAGE = 10

CPP_TYPE = {
    TYPE_DOUBLE: CPPTYPE_DOUBLE, TYPE_FLOAT: CPPTYPE_FLOAT,
    TYPE_INT64: CPPTYPE_INT64, TYPE_SFIXED64: CPPTYPE_INT64,
    TYPE_SINT64: CPPTYPE_INT64, TYPE_UINT64: CPPTYPE_UINT64,
    TYPE_FIXED64: CPPTYPE_UINT64, TYPE_INT32: CPPTYPE_INT32,
    TYPE_SFIXED32: CPPTYPE_INT32, TYPE_SINT32: CPPTYPE_INT32,
    TYPE_FIXED32: CPPTYPE_UINT32, TYPE_UINT32: CPPTYPE_UINT32,
    TYPE_BOOL: CPPTYPE_BOOL, TYPE_STRING: CPPTYPE_STRING,
    TYPE_BYTES: CPPTYPE_STRING, TYPE_GROUP: CPPTYPE_MESSAGE,
    TYPE_MESSAGE: CPPTYPE_MESSAGE, TYPE_ENUM: CPPTYPE_ENUM,
}

# Edition numbers, as the Edition enum declares them.  The parser needs them
# before any schema is loaded; a test checks them against descriptor.kest.
EDITIONS = {
    'EDITION_UNKNOWN': 0, 'EDITION_LEGACY': 900, 'EDITION_KEST2': 998,
    'EDITION_KEST3': 999, 'EDITION_2023': 1000, 'EDITION_2024': 1001,
    'EDITION_1_TEST_ONLY': 1, 'EDITION_2_TEST_ONLY': 2,
    'EDITION_99997_TEST_ONLY': 99997, 'EDITION_99998_TEST_ONLY': 99998,
    'EDITION_99999_TEST_ONLY': 99999, 'EDITION_MAX': 2147483647,
}
EDITION_LEGACY = EDITIONS['EDITION_LEGACY']
EDITION_KEST2 = EDITIONS['EDITION_KEST2']
EDITION_KEST3 = EDITIONS['EDITION_KEST3']
EDITION_2023 = EDITIONS['EDITION_2023']
EDITION_2024 = EDITIONS['EDITION_2024']

VISIBILITY_UNSET = 0
VISIBILITY_LOCAL = 1
VISIBILITY_EXPORT = 2

# Largest field number.
MAX_FIELD_NUMBER = 536870911
# Marker for a range end written `max`, replaced once the message is known.
RANGE_END_MAX = -1

# Has-bit modes, as the C++ generator and parse-table builder use them.
HASBIT_NONE = 0
HASBIT_TRUE = 1
HASBIT_HINT = 2


class KestError(Exception):
  """A problem in a schema, with the position it was found at."""

  def __init__(self, message, filename=None, line=None, column=None):
    self.message = message
    self.filename = filename
    self.line = line
    self.column = column
    super().__init__(self.__str__())

  def __str__(self):
    if self.filename is None:
      return self.message
    if self.line is None:
      return '%s: %s' % (self.filename, self.message)
    # Lines and columns are stored zero-based and shown one-based.
    return '%s:%d:%d: %s' % (self.filename, self.line + 1, self.column + 1,
                             self.message)


class NamePart:
  """One part of an option name; `is_extension` for a parenthesised part."""

  def __init__(self, name, is_extension):
    self.name = name
    self.is_extension = is_extension

  def __repr__(self):
    return '(%s)' % self.name if self.is_extension else self.name


class UninterpretedOption:
  """An option as written: name parts and one value form.

  Exactly one of the value attributes is set, as the parser found it:
  `identifier`, `positive_int`, `negative_int` (the negative value itself),
  `double`, `string` (bytes) or `aggregate` (text-format source).
  """

  def __init__(self, name, line=0, column=0):
    self.name = name
    self.line = line
    self.column = column
    self.identifier = None
    self.positive_int = None
    self.negative_int = None
    self.double = None
    self.string = None
    self.aggregate = None

  def printable_name(self):
    return '.'.join('(%s)' % p.name if p.is_extension else p.name
                    for p in self.name)

  def is_plain(self, name):
    """True when the option's name is the single plain part `name`."""
    return (len(self.name) == 1 and not self.name[0].is_extension and
            self.name[0].name == name)


class Options:
  """The options of one element.

  `uninterpreted` holds the options in source order until the linker
  interprets them into `value` (a MessageValue of the options message type,
  e.g. orvane.kestrium.FieldOptions).  `preset` holds fields the parser sets
  directly (`map_entry` of a generated map entry).
  """

  def __init__(self):
    self.uninterpreted = []
    self.preset = {}
    self.value = None

  def present(self):
    """Whether the element has an options message at all."""
    return bool(self.uninterpreted or self.preset or
                (self.value is not None and not self.value.empty()))

  def get(self, name, default=None):
    """An interpreted option's value by field name, or `default`."""
    if self.value is None:
      return default
    return self.value.get(name, default)


class _Element:
  """Common part of named schema elements."""

  kind = 'element'

  def __init__(self, name, line=0, column=0):
    self.name = name
    self.full_name = None
    self.file = None
    self.line = line
    self.column = column
    self.options = Options()
    # Features written on the element, as {feature name: value}, and the
    # resolved features (edition defaults merged with every ancestor's).
    # C++ features are kept under the key 'cpp' as a nested dict.
    self.declared_features = {}
    self.features = {}

  def error(self, message):
    return KestError(message, self.file.name if self.file else None,
                     self.line, self.column)

  def __repr__(self):
    return '<%s %s>' % (type(self).__name__, self.full_name or self.name)


class EnumValue(_Element):
  kind = 'enum value'

  def __init__(self, name, number, line=0, column=0):
    super().__init__(name, line, column)
    self.number = number
    self.enum = None
    self.index = 0


class Enum(_Element):
  kind = 'enum'

  def __init__(self, name, line=0, column=0):
    super().__init__(name, line, column)
    self.values = []
    # Inclusive (start, end) pairs.
    self.reserved_ranges = []
    self.reserved_names = []
    self.visibility = VISIBILITY_UNSET
    self.containing_type = None
    self.index = 0

  @property
  def cpp_name(self):
    """The generated C++ name: nested names joined by '_'."""
    return _joined_name(self)

  @property
  def is_closed(self):
    return self.features.get('enum_type') == 'CLOSED'

  def value_by_name(self, name):
    for v in self.values:
      if v.name == name:
        return v
    return None

  def value_by_number(self, number):
    """The first declared value with that number."""
    for v in self.values:
      if v.number == number:
        return v
    return None


class ExtensionRange:
  """A range of extension numbers: `start` inclusive, `end` exclusive."""

  def __init__(self, start, end, line=0, column=0):
    self.start = start
    self.end = end
    self.line = line
    self.column = column
    self.options = Options()
    self.declared_features = {}
    self.features = {}
    self.containing_type = None
    self.file = None

  def error(self, message):
    return KestError(message, self.file.name if self.file else None,
                     self.line, self.column)


class Oneof(_Element):
  kind = 'oneof'

  def __init__(self, name, line=0, column=0):
    super().__init__(name, line, column)
    self.fields = []
    self.containing_type = None
    self.index = 0
    # Made for a kest3 `optional` field.
    self.synthetic = False


class Field(_Element):
  kind = 'field'

  def __init__(self, name, line=0, column=0):
    super().__init__(name, line, column)
    self.number = None
    self.label = None
    self.type = None              # a TYPE_* value; None until resolved
    self.type_name = None         # the type name as written
    self.extendee_name = None     # for extensions, as written
    self.default_text = None      # the default as the parser stored it
    self.json_name = None         # only when given explicitly
    self.oneof_index = None
    self.kest3_optional = False
    # Linked state.
    self.containing_type = None   # the message holding or extended by it
    self.extension_scope = None   # the message an extension is declared in
    self.is_extension = False
    self.message_type = None
    self.enum_type = None
    self.containing_oneof = None
    self.default_value = None     # a Python value once linked
    self.index = 0

  # --- Labels and presence -------------------------------------------------

  @property
  def is_repeated(self):
    return self.label == LABEL_REPEATED

  @property
  def is_required(self):
    return self.features.get('field_presence') == 'LEGACY_REQUIRED'

  @property
  def has_default(self):
    return self.default_text is not None

  @property
  def is_map(self):
    return (self.message_type is not None and
            self.message_type.is_map_entry)

  @property
  def in_real_oneof(self):
    return (self.containing_oneof is not None and
            not self.containing_oneof.synthetic)

  @property
  def cpp_type(self):
    return CPP_TYPE[self.type]

  @property
  def is_packed(self):
    if not self.is_repeated:
      return False
    if self.type in (TYPE_STRING, TYPE_GROUP, TYPE_MESSAGE, TYPE_BYTES):
      return False
    return self.features.get('repeated_field_encoding') == 'PACKED'

  @property
  def has_presence(self):
    if self.is_repeated:
      return False
    return (self.is_extension or self.containing_oneof is not None or
            self.cpp_type == CPPTYPE_MESSAGE or
            self.features.get('field_presence') != 'IMPLICIT')

  @property
  def hasbit_mode(self):
    """HASBIT_NONE, HASBIT_TRUE or HASBIT_HINT.

    None for members of real oneofs, weak fields and extensions; a hint bit
    for repeated fields and implicit-presence scalars; a true bit for every
    other field.
    """
    if (self.in_real_oneof or self.is_extension or
        self.options.get('weak', False)):
      return HASBIT_NONE
    if self.is_repeated:
      return HASBIT_HINT
    if (self.containing_oneof is None and
        self.cpp_type != CPPTYPE_MESSAGE and
        self.features.get('field_presence') == 'IMPLICIT'):
      return HASBIT_HINT
    return HASBIT_TRUE

  @property
  def requires_utf8_validation(self):
    return (self.type == TYPE_STRING and
            self.features.get('utf8_validation') == 'VERIFY')

  @property
  def cpp_string_type(self):
    """'VIEW', 'CORD' or 'STRING' for string and bytes fields, else None.

    A CORD string field, or a repeated or extension CORD bytes field, is
    stored as a std::string: those accessors do not support cords.
    """
    if self.cpp_type != CPPTYPE_STRING:
      return None
    st = self.features.get('cpp', {}).get('string_type')
    if st == 'CORD' and (self.type == TYPE_STRING or self.is_repeated or
                         self.is_extension):
      return 'STRING'
    return st if st in ('VIEW', 'CORD', 'STRING') else 'STRING'

  @property
  def legacy_enum_field_treated_as_closed(self):
    if self.type != TYPE_ENUM:
      return False
    cpp = self.features.get('cpp', {})
    return cpp.get('legacy_closed_enum', False) or self.enum_type.is_closed

  # --- Names ---------------------------------------------------------------

  @property
  def lowercase_name(self):
    return self.name.lower()

  @property
  def camelcase_name(self):
    s = _to_camel(self.name)
    return s[:1].lower() + s[1:]

  @property
  def effective_json_name(self):
    return self.json_name if self.json_name is not None else _to_camel(
        self.name)


class Message(_Element):
  kind = 'message'

  def __init__(self, name, line=0, column=0):
    super().__init__(name, line, column)
    self.fields = []
    self.extensions = []
    self.nested_types = []
    self.enums = []
    self.extension_ranges = []
    self.oneofs = []
    # (start, end) with an exclusive end.
    self.reserved_ranges = []
    self.reserved_names = []
    self.visibility = VISIBILITY_UNSET
    self.containing_type = None
    self.index = 0
    # Whether generated code needs an IsInitialized check: the message has
    # a required field or extension ranges, or holds (directly or through
    # message fields) a message type that does.  Set by the linker.
    self.needs_init_check = False

  @property
  def cpp_name(self):
    """The generated C++ class name: nested names joined by '_'."""
    return _joined_name(self)

  @property
  def is_map_entry(self):
    return bool(self.options.preset.get('map_entry'))

  @property
  def real_oneofs(self):
    return [o for o in self.oneofs if not o.synthetic]

  def field_by_name(self, name):
    for f in self.fields:
      if f.name == name:
        return f
    return None

  def field_by_number(self, number):
    for f in self.fields:
      if f.number == number:
        return f
    return None

  def in_extension_range(self, number):
    return any(r.start <= number < r.end for r in self.extension_ranges)

  def all_nested_types(self):
    """This message's nested messages, recursively, parents first."""
    for m in self.nested_types:
      yield m
      yield from m.all_nested_types()


class File:
  """One schema file."""

  def __init__(self, name):
    self.name = name
    self.package = ''
    self.syntax = None     # as written; None without a syntax statement
    self.edition = EDITION_KEST2
    self.dependencies = []          # import paths
    self.public_dependencies = []   # indices into `dependencies`
    self.weak_dependencies = []
    self.option_dependencies = []
    self.messages = []
    self.enums = []
    self.extensions = []
    self.options = Options()
    self.declared_features = {}
    self.features = {}
    # Linked state: the File objects of `dependencies`, in order.
    self.imports = []

  @property
  def syntax_name(self):
    """"kest2", "kest3" or "editions"."""
    if self.edition == EDITION_KEST3:
      return 'kest3'
    if self.edition >= EDITION_2023:
      return 'editions'
    return 'kest2'

  @property
  def cpp_namespace(self):
    return '::'.join(self.package.split('.')) if self.package else ''

  def all_messages(self):
    """Every message of the file, recursively, parents first."""
    for m in self.messages:
      yield m
      yield from m.all_nested_types()

  def all_enums(self):
    yield from self.enums
    for m in self.all_messages():
      yield from m.enums

  def all_extensions(self):
    yield from self.extensions
    for m in self.all_messages():
      yield from m.extensions

  @property
  def file(self):
    return self

  def error(self, message):
    return KestError(message, self.name)

  def __repr__(self):
    return '<File %s>' % self.name


def _joined_name(element):
  parts = []
  e = element
  while e is not None:
    parts.append(e.name)
    e = e.containing_type
  return '_'.join(reversed(parts))


def _to_camel(name):
  """Removes '_' and upper-cases the letter after each; keeps the first."""
  out = []
  upper_next = False
  for c in name:
    if c == '_':
      upper_next = True
    elif upper_next:
      out.append(c.upper())
      upper_next = False
    else:
      out.append(c)
  return ''.join(out)


class MessageValue:
  """A message instance of a type described by the model.

  Used for the option messages and for the FileDescriptorKest the encoder
  writes.  Values are stored per field number as (Field, value); a repeated
  field's value is a list.  Extensions are stored the same way, under their
  number.
  """

  def __init__(self, message_type):
    self.type = message_type
    self.values = {}

  def empty(self):
    return not any(v != [] for _, v in self.values.values())

  def field(self, name):
    f = self.type.field_by_name(name)
    if f is None:
      raise KeyError('%s has no field %s' % (self.type.full_name, name))
    return f

  def has(self, name):
    return self.field(name).number in self.values

  def get(self, name, default=None):
    f = self.field(name)
    if f.number in self.values:
      return self.values[f.number][1]
    return default

  def set_field(self, field, value):
    if field.is_repeated:
      self.values.setdefault(field.number, (field, []))[1].append(value)
    else:
      self.values[field.number] = (field, value)

  def set(self, name, value):
    """Sets a singular field, or appends to a repeated one."""
    self.set_field(self.field(name), value)
    return self

  def mutable(self, field):
    """The sub-message of a singular message field, created when unset."""
    if field.number not in self.values:
      self.values[field.number] = (field, MessageValue(field.message_type))
    return self.values[field.number][1]

  def copy(self):
    """A deep copy of the values; the types are shared."""
    out = MessageValue(self.type)
    for number, (f, v) in self.values.items():
      if f.is_repeated:
        v = [x.copy() if isinstance(x, MessageValue) else x for x in v]
      elif isinstance(v, MessageValue):
        v = v.copy()
      out.values[number] = (f, v)
    return out

  def clear(self, number):
    self.values.pop(number, None)

  def merge_from(self, other):
    """Merges `other` in: singular scalars replace, repeated append,
    singular messages merge recursively."""
    for number, (f, v) in other.values.items():
      if f.is_repeated:
        self.values.setdefault(number, (f, []))[1].extend(v)
      elif f.cpp_type == CPPTYPE_MESSAGE and number in self.values:
        self.values[number][1].merge_from(v)
      else:
        self.values[number] = (f, v)

  def sorted_items(self):
    """(Field, value) pairs in field-number order."""
    return [self.values[n] for n in sorted(self.values)]

  def to_dict(self):
    """A plain-Python picture, keyed by field name (for tests and dumps)."""

    def conv(f, v):
      if isinstance(v, MessageValue):
        return v.to_dict()
      return v

    out = {}
    for f, v in self.sorted_items():
      key = '(%s)' % f.full_name if f.is_extension else f.name
      out[key] = [conv(f, x) for x in v] if f.is_repeated else conv(f, v)
    return out
