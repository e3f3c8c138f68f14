"""Loads .kest files and links them: names, options and features.

A `Pool` finds files along its import roots, parses them (kest_parse), and
then, for each file after its imports:

  1. computes full names and registers every symbol;
  2. resolves type names and extendees with the schema language's scoping
     rules and checks numbers, ranges and defaults;
  3. interprets every option into its options message (FileOptions,
     FieldOptions, ...), using the options types that descriptor.kest
     declares, including extension options and aggregate values;
  4. resolves the features of every element from the edition defaults that
     the feature definitions of descriptor.kest (and cpp_features.kest)
     declare.

The options schema is orvane/kestrium/descriptor.kest; the pool loads it
from its roots when a file needs it, and links it against itself when it is
the file being loaded.
"""

import os

import kest_model as km
import kest_parse

DESCRIPTOR_FILE = 'orvane/kestrium/descriptor.kest'
CPP_FEATURES_FILE = 'orvane/kestrium/cpp_features.kest'
SCHEMA_PACKAGE = 'orvane.kestrium'

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
UINT32_MAX = 2**32 - 1
UINT64_MAX = 2**64 - 1


class Pool:
  """The files loaded so far and their symbols."""

  def __init__(self, roots=()):
    self.roots = list(roots)
    self.files = {}
    self.symbols = {}      # full name -> element, or the string 'package'
    self.symbol_files = {}  # full name -> File that defines it
    self.loading = []
    self.warnings = []
    self._defaults = None

  # --- Loading -------------------------------------------------------------

  def find(self, name):
    for root in self.roots:
      path = os.path.join(root, name)
      if os.path.isfile(path):
        return path
    return None

  def load(self, name):
    """Loads the file `name` (a path relative to the roots) and its
    imports; returns its kest_model.File."""
    f = self._load(name)
    self._resolve_features()
    return f

  def load_text(self, text, name):
    """Loads a file from `text` as if it were found under `name`."""
    f = self._load(name, text)
    self._resolve_features()
    return f

  def _load(self, name, text=None):
    if name in self.files:
      return self.files[name]
    if name in self.loading:
      raise km.KestError('File recursively imports itself: ' +
                         ' -> '.join(self.loading[self.loading.index(name):] +
                                     [name]), name)
    if text is None:
      path = self.find(name)
      if path is None:
        raise km.KestError('Import "%s" was not found.' % name)
      with open(path, 'rb') as fp:
        text = fp.read()
    parser = kest_parse.Parser(text, name)
    f = parser.parse()
    self.warnings.extend(parser.warnings)
    self.loading.append(name)
    try:
      for dep in f.dependencies:
        f.imports.append(self._load(dep))
      # The options schema, needed to interpret options and to write the
      # file's descriptor.
      if name != DESCRIPTOR_FILE and (self.find(DESCRIPTOR_FILE) or
                                      self._has_options(f)):
        self._load(DESCRIPTOR_FILE)
    finally:
      self.loading.pop()
    self.files[name] = f
    self._add_symbols(f)
    self._cross_link(f)
    self._interpret_options(f)
    self._defaults = None
    return f

  @staticmethod
  def _has_options(f):
    def any_options(elements):
      return any(e.options.uninterpreted or e.options.preset
                 for e in elements)
    if f.options.uninterpreted:
      return True
    for m in f.all_messages():
      if (m.options.uninterpreted or any_options(m.fields) or
          any_options(m.extensions) or any_options(m.oneofs) or
          any_options(m.extension_ranges) or m.options.preset):
        return True
    for e in f.all_enums():
      if e.options.uninterpreted or any_options(e.values):
        return True
    return any_options(f.extensions)

  def schema_type(self, name):
    """A message type of descriptor.kest, e.g. 'FieldOptions'."""
    sym = self.symbols.get(SCHEMA_PACKAGE + '.' + name)
    if not isinstance(sym, km.Message):
      raise km.KestError('%s is not loaded; the options schema %s must be '
                         'found along the import roots.' %
                         (SCHEMA_PACKAGE + '.' + name, DESCRIPTOR_FILE))
    return sym

  # --- Symbols -------------------------------------------------------------

  def _add_symbol(self, f, full_name, element):
    if full_name in self.symbols:
      other = self.symbol_files.get(full_name)
      if element == 'package' and self.symbols[full_name] == 'package':
        return
      if element == 'package' or self.symbols[full_name] == 'package':
        raise f.error('"%s" is already defined (as something other than a '
                      'package) in file "%s".' % (full_name, other.name))
      if other is f:
        scope, _, last = full_name.rpartition('.')
        raise element.error('"%s" is already defined in "%s".' %
                            (last, scope) if scope else
                            '"%s" is already defined.' % full_name)
      raise element.error('"%s" is already defined in file "%s".' %
                          (full_name, other.name))
    self.symbols[full_name] = element
    self.symbol_files[full_name] = f

  def _add_symbols(self, f):
    if f.package:
      parts = f.package.split('.')
      for i in range(1, len(parts) + 1):
        self._add_symbol(f, '.'.join(parts[:i]), 'package')
    prefix = f.package + '.' if f.package else ''
    for m in f.messages:
      self._add_message(f, m, prefix, None)
    for e in f.enums:
      self._add_enum(f, e, prefix, None)
    for x in f.extensions:
      self._add_field(f, x, prefix)

  def _add_message(self, f, m, prefix, parent):
    m.file = f
    m.containing_type = parent
    m.full_name = prefix + m.name
    self._check_identifier(m)
    self._add_symbol(f, m.full_name, m)
    inner = m.full_name + '.'
    for o in m.oneofs:
      o.file = f
      o.containing_type = m
      o.full_name = inner + o.name
      self._check_identifier(o)
      self._add_symbol(f, o.full_name, o)
    for field in m.fields:
      field.containing_type = m
      self._add_field(f, field, inner)
      if field.oneof_index is not None:
        o = m.oneofs[field.oneof_index]
        field.containing_oneof = o
        o.fields.append(field)
    for r in m.extension_ranges:
      r.containing_type = m
      r.file = f
    for nested in m.nested_types:
      self._add_message(f, nested, inner, m)
    for e in m.enums:
      self._add_enum(f, e, inner, m)
    for x in m.extensions:
      x.extension_scope = m
      self._add_field(f, x, inner)

  def _add_enum(self, f, e, prefix, parent):
    e.file = f
    e.containing_type = parent
    e.full_name = prefix + e.name
    self._check_identifier(e)
    self._add_symbol(f, e.full_name, e)
    if not e.values:
      raise e.error('Enums must contain at least one value.')
    for v in e.values:
      v.file = f
      v.enum = e
      # Enum values are siblings of their enum.
      v.full_name = prefix + v.name
      self._check_identifier(v)
      if v.full_name in self.symbols:
        scope = ('the global scope' if parent is None
                 else '"%s"' % parent.full_name)
        raise v.error(
            '"%s" is already defined. Note that enum values use C++ scoping '
            'rules, meaning that enum values are siblings of their type, not '
            'children of it.  Therefore, "%s" must be unique within %s, not '
            'just within "%s".' % (v.full_name, v.name, scope, e.name))
      self._add_symbol(f, v.full_name, v)
      for start, end in e.reserved_ranges:
        if start <= v.number <= end:
          raise v.error('Enum value "%s" uses reserved number %d.' %
                        (v.name, v.number))
      if v.name in e.reserved_names:
        raise v.error('Enum value "%s" is reserved.' % v.name)

  def _add_field(self, f, field, prefix):
    field.file = f
    field.full_name = prefix + field.name
    field.is_extension = field.extendee_name is not None
    self._check_identifier(field)
    self._add_symbol(f, field.full_name, field)

  @staticmethod
  def _check_identifier(element):
    # Digits are accepted in first position.
    if not (element.name and
            all(kest_parse._is_alnum(c) for c in element.name)):
      raise element.error('"%s" is not a valid identifier.' % element.name)

  # --- Name resolution -----------------------------------------------------

  def _visible_files(self, f):
    visible = {f.name}
    todo = list(f.imports)
    while todo:
      dep = todo.pop()
      if dep.name not in visible:
        visible.add(dep.name)
        todo.extend(dep.imports[i] for i in dep.public_dependencies)
    return visible

  def _lookup(self, full_name, f, visible, hidden):
    """The symbol `full_name` when `f` may see it.

    A symbol defined in a file that `f` does not import is treated as
    absent; its file is appended to `hidden` for the error message.
    """
    sym = self.symbols.get(full_name)
    if sym is None:
      return None
    owner = self.symbol_files[full_name]
    if owner.name not in visible and sym != 'package':
      hidden.append((full_name, owner))
      return None
    return sym

  def resolve(self, name, relative_to, f, types_only, element):
    """Resolves `name` as written in the scope `relative_to` (the full name
    of the element using it): innermost scope first, then outwards."""
    visible = self._visible_files(f)
    hidden = []
    sym = self._resolve(name, relative_to, f, types_only, element, visible,
                        hidden)
    if sym is not None:
      return sym
    if hidden:
      raise element.error(
          '"%s" seems to be defined in "%s", which is not imported by "%s".  '
          'To use it here, please add the necessary import.' %
          (name, hidden[0][1].name, f.name))
    raise element.error('"%s" is not defined.' % name)

  def _resolve(self, name, relative_to, f, types_only, element, visible,
               hidden):
    if name.startswith('.'):
      return self._lookup(name[1:], f, visible, hidden)
    first = name.split('.', 1)[0]
    scope = relative_to
    while True:
      dot = scope.rfind('.')
      if dot >= 0:
        scope = scope[:dot]
        candidate = scope + '.' + first
      else:
        scope = ''
        candidate = first
      sym = self._lookup(candidate, f, visible, hidden)
      if sym is not None:
        if first != name:
          if sym == 'package' or isinstance(sym, (km.Message, km.Enum)):
            # The first part names an aggregate: the rest must be inside
            # it, without looking further out.
            whole = (scope + '.' if scope else '') + name
            found = self._lookup(whole, f, visible, hidden)
            if found is None and not hidden:
              raise element.error(
                  '"%s" is resolved to "%s", which is not defined. The '
                  'innermost scope is searched first in name resolution. '
                  'Consider using a leading \'.\'(i.e., ".%s") to start from '
                  'the outermost scope.' % (name, whole, name))
            return found
        elif not types_only or isinstance(sym, (km.Message, km.Enum)):
          return sym
      if dot < 0:
        return None

  # --- Cross-linking -------------------------------------------------------

  def _cross_link(self, f):
    for m in f.all_messages():
      self._check_message(m)
      for field in m.fields:
        self._link_field(field, field.full_name)
      self._check_oneofs(m)
    for x in f.all_extensions():
      self._link_field(x, x.full_name)

  def _check_message(self, m):
    for start, end in m.reserved_ranges:
      if start <= 0:
        raise m.error('Reserved numbers must be positive integers.')
      if end <= start:
        raise m.error('Reserved range end number must be greater than start '
                      'number.')
    for r in m.extension_ranges:
      if r.start <= 0:
        raise m.error('Extension numbers must be positive integers.')
      if r.end <= r.start:
        raise m.error('Extension range end number must be greater than start '
                      'number.')
    numbers = {}
    for field in m.fields:
      if field.number <= 0:
        raise field.error('Field numbers must be positive integers.')
      if field.number > km.MAX_FIELD_NUMBER:
        raise field.error('Field numbers cannot be greater than %d.' %
                          km.MAX_FIELD_NUMBER)
      for r in m.extension_ranges:
        if r.start <= field.number < r.end:
          raise field.error('Extension range %d to %d includes field "%s" '
                            '(%d).' % (r.start, r.end - 1, field.name,
                                       field.number))
      for start, end in m.reserved_ranges:
        if start <= field.number < end:
          raise field.error('Field "%s" uses reserved number %d.' %
                            (field.name, field.number))
      if field.name in m.reserved_names:
        raise field.error('Field name "%s" is reserved.' % field.name)
      if field.number in numbers:
        raise field.error('Field number %d has already been used in "%s" by '
                          'field "%s".' % (field.number, m.full_name,
                                           numbers[field.number].name))
      numbers[field.number] = field

  def _check_oneofs(self, m):
    for o in m.oneofs:
      if not o.fields:
        raise o.error('Oneof must have at least one field.')
      idx = [m.fields.index(x) for x in o.fields]
      if idx != list(range(idx[0], idx[0] + len(idx))):
        raise o.error('Fields in the same oneof must be defined '
                      'consecutively.')

  def _link_field(self, field, scope):
    f = field.file
    if field.is_extension:
      ext = self.resolve(field.extendee_name, scope, f, False, field)
      if not isinstance(ext, km.Message):
        raise field.error('"%s" is not a message type.' %
                          field.extendee_name)
      if not ext.in_extension_range(field.number):
        raise field.error('"%s" does not declare %d as an extension number.' %
                          (ext.full_name, field.number))
      field.containing_type = ext
      if field.label == km.LABEL_REQUIRED:
        raise field.error('The extension %s cannot be required.' %
                          field.full_name)
    if field.type_name is not None:
      sym = self.resolve(field.type_name, scope, f, True, field)
      if isinstance(sym, km.Message):
        if field.type not in (None, km.TYPE_MESSAGE, km.TYPE_GROUP):
          raise field.error('"%s" is not an enum type.' % field.type_name)
        field.message_type = sym
        if field.type is None:
          field.type = km.TYPE_MESSAGE
      elif isinstance(sym, km.Enum):
        if field.type not in (None, km.TYPE_ENUM):
          raise field.error('"%s" is not a message type.' % field.type_name)
        field.enum_type = sym
        field.type = km.TYPE_ENUM
      else:
        raise field.error('"%s" is not a type.' % field.type_name)
    self._link_default(field)

  def _link_default(self, field):
    text = field.default_text
    if text is None:
      return
    if field.is_repeated:
      raise field.error("Repeated fields can't have default values.")
    ct = field.cpp_type
    if ct == km.CPPTYPE_MESSAGE:
      raise field.error("Messages can't have default values.")
    if ct == km.CPPTYPE_ENUM:
      if not kest_parse.is_identifier(text):
        raise field.error('Default value for an enum field must be an '
                          'identifier.')
      v = field.enum_type.value_by_name(text)
      if v is None:
        raise field.error('Enum type "%s" has no value named "%s".' %
                          (field.enum_type.full_name, text))
      field.default_value = v
    elif ct in (km.CPPTYPE_INT32, km.CPPTYPE_INT64, km.CPPTYPE_UINT32,
                km.CPPTYPE_UINT64):
      field.default_value = int(text)
    elif ct in (km.CPPTYPE_DOUBLE, km.CPPTYPE_FLOAT):
      value = float(text)
      if ct == km.CPPTYPE_FLOAT:
        value = kest_parse._to_float32(value)
      field.default_value = value
    elif ct == km.CPPTYPE_BOOL:
      if text not in ('true', 'false'):
        raise field.error('Boolean default must be true or false.')
      field.default_value = text == 'true'
    elif field.type == km.TYPE_BYTES:
      field.default_value = kest_parse.unescape_string('"' + text + '"')
    else:
      field.default_value = text

  # --- Options -------------------------------------------------------------

  def _interpret_options(self, f):
    prefix = f.package + '.' if f.package else ''
    self._interpret(f, f.options, 'FileOptions', prefix + 'dummy', f)
    for m in f.all_messages():
      self._interpret(f, m.options, 'MessageOptions', m.full_name, m)
      for field in m.fields:
        self._interpret(f, field.options, 'FieldOptions', field.full_name,
                        field)
      for o in m.oneofs:
        self._interpret(f, o.options, 'OneofOptions', o.full_name, o)
      for r in m.extension_ranges:
        self._interpret(f, r.options, 'ExtensionRangeOptions', m.full_name, m)
    for x in f.all_extensions():
      self._interpret(f, x.options, 'FieldOptions', x.full_name, x)
    for e in f.all_enums():
      self._interpret(f, e.options, 'EnumOptions', e.full_name, e)
      for v in e.values:
        self._interpret(f, v.options, 'EnumValueOptions', v.full_name, v)

  def _interpret(self, f, options, type_name, scope, element):
    if not (options.uninterpreted or options.preset):
      return
    value = km.MessageValue(self.schema_type(type_name))
    for name, v in options.preset.items():
      value.set(name, v)
    plain = [o for o in options.uninterpreted if not o.name[0].is_extension]
    ext = [o for o in options.uninterpreted if o.name[0].is_extension]
    for opt in plain + ext:
      self._interpret_one(f, value, opt, scope, element)
    options.value = value

  def _option_error(self, f, opt, message):
    return km.KestError(message, f.name, opt.line, opt.column)

  def _interpret_one(self, f, value, opt, scope, element):
    name = opt.printable_name()
    if not opt.name:
      raise self._option_error(f, opt, 'Option must have a name.')
    if opt.name[0].name == 'uninterpreted_option' and \
        not opt.name[0].is_extension:
      raise self._option_error(f, opt, 'Option must not use reserved name '
                               '"uninterpreted_option".')
    msg_type = value.type
    path = []
    for i, part in enumerate(opt.name):
      shown = '.'.join('(%s)' % p.name if p.is_extension else p.name
                       for p in opt.name[:i + 1])
      if part.is_extension:
        try:
          sym = self.resolve(part.name, scope, f, False, element)
        except km.KestError:
          raise self._option_error(
              f, opt, 'Option "%s" unknown. Ensure that your kest definition '
              'file imports the kest which defines the option (i.e. via '
              'import option after edition 2024).' % shown)
        if not (isinstance(sym, km.Field) and sym.is_extension and
                sym.containing_type is msg_type):
          raise self._option_error(
              f, opt, 'Option field "%s" is not a field or extension of '
              'message "%s".' % (shown, msg_type.name))
        field = sym
      else:
        field = msg_type.field_by_name(part.name)
        if field is None:
          raise self._option_error(
              f, opt, 'Option field "%s" is not a field or extension of '
              'message "%s".' % (shown, msg_type.name))
      if i < len(opt.name) - 1:
        if field.cpp_type != km.CPPTYPE_MESSAGE:
          raise self._option_error(f, opt, 'Option "%s" is an atomic type, '
                                   'not a message.' % shown)
        if field.is_repeated:
          raise self._option_error(
              f, opt, 'Option field "%s" is a repeated message. Repeated '
              'message options must be initialized using an aggregate '
              'value.' % shown)
        msg_type = field.message_type
      path.append(field)
    leaf = path[-1]
    v = self._option_value(f, leaf, opt, name, scope, element)
    target = value
    for field in path[:-1]:
      target = target.mutable(field)
    if not leaf.is_repeated and leaf.number in target.values:
      raise self._option_error(f, opt, 'Option "%s" was already set.' % name)
    target.set_field(leaf, v)

  def _option_value(self, f, field, opt, name, scope, element):
    ct = field.cpp_type
    err = lambda msg: self._option_error(f, opt, msg)
    if ct in (km.CPPTYPE_INT32, km.CPPTYPE_INT64, km.CPPTYPE_UINT32,
              km.CPPTYPE_UINT64):
      lo, hi, tname = {
          km.CPPTYPE_INT32: (INT32_MIN, INT32_MAX, 'int32'),
          km.CPPTYPE_INT64: (INT64_MIN, INT64_MAX, 'int64'),
          km.CPPTYPE_UINT32: (0, UINT32_MAX, 'uint32'),
          km.CPPTYPE_UINT64: (0, UINT64_MAX, 'uint64')}[ct]
      if opt.positive_int is not None:
        v = opt.positive_int
      elif opt.negative_int is not None:
        v = opt.negative_int
      else:
        raise err('Value must be integer, from %d to %d, for %s option "%s".'
                  % (lo, hi, tname, name))
      if not lo <= v <= hi:
        if ct == km.CPPTYPE_UINT64:
          raise err('Value must be integer, from %d to %d, for %s option '
                    '"%s".' % (lo, hi, tname, name))
        raise err('Value out of range, %d to %d, for %s option "%s".' %
                  (lo, hi, tname, name))
      return v
    if ct in (km.CPPTYPE_FLOAT, km.CPPTYPE_DOUBLE):
      kind = 'float' if ct == km.CPPTYPE_FLOAT else 'double'
      if opt.double is not None:
        v = opt.double
      elif opt.positive_int is not None:
        v = float(opt.positive_int)
      elif opt.negative_int is not None:
        v = float(opt.negative_int)
      elif opt.identifier in ('inf', 'nan'):
        v = float(opt.identifier)
      else:
        raise err('Value must be number for %s option "%s".' % (kind, name))
      return kest_parse._to_float32(v) if kind == 'float' else v
    if ct == km.CPPTYPE_BOOL:
      if opt.identifier is None:
        raise err('Value must be identifier for boolean option "%s".' % name)
      if opt.identifier not in ('true', 'false'):
        raise err('Value must be "true" or "false" for boolean option "%s".'
                  % name)
      return opt.identifier == 'true'
    if ct == km.CPPTYPE_ENUM:
      if opt.identifier is None:
        raise err('Value must be identifier for enum-valued option "%s".' %
                  name)
      ev = field.enum_type.value_by_name(opt.identifier)
      if ev is None:
        raise err('Enum type "%s" has no value named "%s" for option "%s".'
                  % (field.enum_type.full_name, opt.identifier, name))
      return ev.number
    if ct == km.CPPTYPE_STRING:
      if opt.string is None:
        raise err('Value must be quoted string for string option "%s".' %
                  name)
      return opt.string if field.type == km.TYPE_BYTES else \
          kest_parse.to_text(opt.string)
    # Message or group.
    if opt.aggregate is None:
      raise err('Option "%s" is a message. To set the entire message, use '
                'syntax like "%s = { <kest text format> }". To set fields '
                'within it, use syntax like "%s.foo = value".' %
                (name, name, name))
    try:
      return TextParser(self, opt.aggregate, field.message_type, f, scope,
                        element).parse()
    except km.KestError as e:
      raise err('Error while parsing option value for "%s": %s' %
                (name, e.message))

  # --- Features ------------------------------------------------------------

  def feature_extensions(self):
    """The loaded extensions of FeatureSet, by number."""
    fs = self.symbols.get(SCHEMA_PACKAGE + '.FeatureSet')
    out = []
    for f in self.files.values():
      for x in f.all_extensions():
        if x.containing_type is fs:
          out.append(x)
    return sorted(out, key=lambda x: x.number)

  def feature_set_defaults(self, minimum=km.EDITION_KEST2,
                           maximum=km.EDITION_2024):
    """Compiles the FeatureSetDefaults of the loaded feature definitions.

    Returns a MessageValue of orvane.kestrium.FeatureSetDefaults.
    """
    fs = self.schema_type('FeatureSet')
    extensions = self.feature_extensions()
    # Feature fields: (field, containing extension or None).
    features = [(x, None) for x in fs.fields]
    for ext in extensions:
      features.extend((x, ext) for x in ext.message_type.fields)
    editions = {km.EDITION_LEGACY}
    for field, _ in features:
      support = field.options.get('feature_support')
      if support is None or not support.has('edition_introduced'):
        raise field.error('Feature field %s has no feature support '
                          'specified.' % field.full_name)
      editions.add(support.get('edition_introduced'))
      if support.has('edition_removed'):
        editions.add(support.get('edition_removed'))
      for d in field.options.get('edition_defaults', []):
        editions.add(d.get('edition'))
    defaults_type = self.schema_type('FeatureSetDefaults')
    result = km.MessageValue(defaults_type)
    entry_type = defaults_type.field_by_name('defaults').message_type
    for edition in sorted(e for e in editions if e <= maximum):
      entry = km.MessageValue(entry_type)
      entry.set('edition', edition)
      overridable = km.MessageValue(fs)
      fixed = km.MessageValue(fs)
      for ext in extensions:
        overridable.mutable(ext)
        fixed.mutable(ext)
      for field, ext in features:
        value = self._feature_default(field, edition)
        support = field.options.get('feature_support')
        introduced = support.get('edition_introduced')
        removed = support.get('edition_removed')
        usable = introduced <= edition and (removed is None or
                                            edition < removed)
        target = overridable if usable else fixed
        if ext is not None:
          target = target.mutable(ext)
        target.set_field(field, value)
      entry.set('overridable_features', overridable)
      entry.set('fixed_features', fixed)
      result.set('defaults', entry)
    result.set('minimum_edition', minimum)
    result.set('maximum_edition', maximum)
    return result

  @staticmethod
  def _feature_default(field, edition):
    best = None
    for d in field.options.get('edition_defaults', []):
      if d.get('edition') <= edition and (best is None or
                                          d.get('edition') >=
                                          best.get('edition')):
        best = d
    if best is None:
      raise field.error('No valid default found for edition %d in feature '
                        'field %s' % (edition, field.full_name))
    text = best.get('value')
    if field.type == km.TYPE_BOOL:
      if text not in ('true', 'false'):
        raise field.error('Parsing error in edition_defaults for feature '
                          'field %s. Could not parse: %s' %
                          (field.full_name, text))
      return text == 'true'
    if field.type == km.TYPE_ENUM:
      v = field.enum_type.value_by_name(text)
      if v is None:
        raise field.error('Parsing error in edition_defaults for feature '
                          'field %s. Could not parse: %s' %
                          (field.full_name, text))
      return v.number
    raise field.error('Feature field %s is not an enum or boolean.' %
                      field.full_name)

  def _edition_features(self, edition):
    """The default FeatureSet value of one edition."""
    if self._defaults is None:
      self._defaults = self.feature_set_defaults()
    best = None
    for entry in self._defaults.get('defaults'):
      if entry.get('edition') <= edition:
        best = entry
    if best is None:
      raise km.KestError('No valid default found for edition %d' % edition)
    merged = best.get('fixed_features').copy()
    merged.merge_from(best.get('overridable_features'))
    return merged

  def _resolve_features(self):
    if DESCRIPTOR_FILE not in self.files:
      return
    if CPP_FEATURES_FILE not in self.files and self.find(CPP_FEATURES_FILE):
      # The C++ features are part of the runtime: resolve with them even
      # when no loaded file imports them.
      self._load(CPP_FEATURES_FILE)
    self._defaults = None
    for f in self.files.values():
      self._resolve_file_features(f)
    self._mark_initialization_checks()

  def _mark_initialization_checks(self):
    """Sets `needs_init_check` on every message: whether it can be
    uninitialized (a required field, an extension range, or a message field
    whose type can be), found as a fixpoint because types may recurse."""
    messages = [m for f in self.files.values() for m in f.all_messages()]
    for m in messages:
      m.needs_init_check = bool(m.extension_ranges) or any(
          x.is_required for x in m.fields)
    changed = True
    while changed:
      changed = False
      for m in messages:
        if not m.needs_init_check and any(
            x.message_type is not None and x.message_type.needs_init_check
            for x in m.fields):
          m.needs_init_check = True
          changed = True

  def _declared(self, element):
    """The `features` an element's options set, as a MessageValue."""
    if element.options.value is None:
      return None
    return element.options.value.get('features')

  def _merge(self, element, parent_value, extra=None):
    declared = self._declared(element)
    element.declared_features = (feature_dict(declared)
                                 if declared is not None else {})
    if declared is not None and element.file.edition < km.EDITION_2023:
      raise element.error('Features are only valid under editions.')
    merged = parent_value.copy()
    if declared is not None:
      merged.merge_from(declared)
    if extra is not None:
      merged.merge_from(extra)
    element.features = feature_dict(merged)
    return merged

  def _resolve_file_features(self, f):
    base = self._edition_features(f.edition)
    file_value = self._merge(f, base)
    for m in f.messages:
      self._resolve_message_features(m, file_value)
    for e in f.enums:
      self._resolve_enum_features(e, file_value)
    for x in f.extensions:
      self._resolve_field_features(x, file_value)

  def _resolve_message_features(self, m, parent_value):
    value = self._merge(m, parent_value)
    oneof_values = [self._merge(o, value) for o in m.oneofs]
    for field in m.fields:
      parent = (oneof_values[field.oneof_index]
                if field.oneof_index is not None else value)
      self._resolve_field_features(field, parent)
    for r in m.extension_ranges:
      self._merge(r, value)
    for nested in m.nested_types:
      self._resolve_message_features(nested, value)
    for e in m.enums:
      self._resolve_enum_features(e, value)
    for x in m.extensions:
      self._resolve_field_features(x, value)

  def _resolve_enum_features(self, e, parent_value):
    value = self._merge(e, parent_value)
    for v in e.values:
      self._merge(v, value)

  def _resolve_field_features(self, field, parent_value):
    extra = None
    f = field.file
    fs = self.schema_type('FeatureSet')
    if f.edition in (km.EDITION_KEST2, km.EDITION_KEST3):
      # kest2 and kest3 express some features through labels and options.
      extra = km.MessageValue(fs)
      presence = fs.field_by_name('field_presence')
      if field.label == km.LABEL_REQUIRED:
        extra.set_field(presence,
                        presence.enum_type.value_by_name(
                            'LEGACY_REQUIRED').number)
      if field.type == km.TYPE_GROUP:
        enc = fs.field_by_name('message_encoding')
        extra.set_field(enc, enc.enum_type.value_by_name('DELIMITED').number)
      packed = field.options.get('packed')
      rep = fs.field_by_name('repeated_field_encoding')
      if packed is True:
        extra.set_field(rep, rep.enum_type.value_by_name('PACKED').number)
      elif packed is False and f.edition == km.EDITION_KEST3:
        extra.set_field(rep, rep.enum_type.value_by_name('EXPANDED').number)
    ctype = field.options.get('ctype')
    if ctype is not None:
      cpp = self.symbols.get('ks.cpp')
      cpp_ctype = field.options.value.field('ctype').enum_type
      if (isinstance(cpp, km.Field) and
          cpp_ctype.value_by_number(ctype).name == 'CORD'):
        declared = self._declared(field)
        has_string_type = (declared is not None and cpp.number in
                           declared.values and
                           declared.values[cpp.number][1].has('string_type'))
        if not has_string_type:
          if extra is None:
            extra = km.MessageValue(fs)
          st = cpp.message_type.field_by_name('string_type')
          extra.mutable(cpp).set_field(
              st, st.enum_type.value_by_name('CORD').number)
    self._merge(field, parent_value, extra)


def feature_dict(value):
  """A FeatureSet MessageValue as {feature name: enum name or bool}.

  Extension features (such as ks.cpp) become nested dicts under the
  extension's name.
  """
  out = {}
  for field, v in value.sorted_items():
    if isinstance(v, km.MessageValue):
      out[field.name] = feature_dict(v)
    elif field.type == km.TYPE_ENUM:
      ev = field.enum_type.value_by_number(v)
      out[field.name] = ev.name if ev is not None else v
    else:
      out[field.name] = v
  return out


class TextParser:
  """Parses the text-format value of an aggregate option.

  Supports what option values need: scalar and enum fields, nested messages
  in braces or angle brackets, lists in square brackets, extensions in
  square brackets, and adjacent strings joined into one.
  """

  # Bound on nested messages in one value.
  MAX_DEPTH = 100

  def __init__(self, pool, text, message_type, f, scope, element):
    self.depth = 0
    self.pool = pool
    self.tokens = kest_parse.tokenize(text, '<aggregate>')
    self.pos = 0
    self.type = message_type
    self.file = f
    self.scope = scope
    self.element = element

  @property
  def cur(self):
    return self.tokens[self.pos]

  def fail(self, message):
    raise km.KestError(message)

  def next(self):
    t = self.cur
    if t.kind != kest_parse.END:
      self.pos += 1
    return t

  def try_consume(self, text):
    if self.cur.kind == kest_parse.SYMBOL and self.cur.text == text:
      self.next()
      return True
    return False

  def expect(self, text):
    if not self.try_consume(text):
      self.fail('Expected "%s", found "%s".' % (text, self.cur.text))

  def parse(self):
    value = self.parse_fields(self.type, kest_parse.END)
    return value

  def parse_fields(self, msg_type, close):
    value = km.MessageValue(msg_type)
    while True:
      if close == kest_parse.END and self.cur.kind == kest_parse.END:
        return value
      if close != kest_parse.END and self.try_consume(close):
        return value
      if self.cur.kind == kest_parse.END:
        self.fail('Expected "%s".' % close)
      self.parse_field(value)
      if not self.try_consume(','):
        self.try_consume(';')

  def parse_field(self, value):
    msg_type = value.type
    if self.try_consume('['):
      parts = [self.next().text]
      while self.try_consume('.'):
        parts.append(self.next().text)
      self.expect(']')
      name = '.'.join(parts)
      try:
        field = self.pool.resolve(name, self.scope, self.file, False,
                                  self.element)
      except km.KestError:
        field = None
      if not (isinstance(field, km.Field) and field.is_extension and
              field.containing_type is msg_type):
        self.fail('Extension "%s" is not defined or is not an extension of '
                  '"%s".' % (name, msg_type.full_name))
    else:
      t = self.next()
      if t.kind != kest_parse.IDENTIFIER:
        self.fail('Expected identifier, got: %s' % t.text)
      field = msg_type.field_by_name(t.text)
      if field is None:
        self.fail('Message type "%s" has no field named "%s".' %
                  (msg_type.full_name, t.text))
    is_message = field.cpp_type == km.CPPTYPE_MESSAGE
    if not self.try_consume(':') and not is_message:
      self.fail('Expected ":", found "%s".' % self.cur.text)
    if field.is_repeated and self.try_consume('['):
      if not self.try_consume(']'):
        while True:
          value.set_field(field, self.parse_value(field))
          if self.try_consume(']'):
            break
          self.expect(',')
      return
    if not field.is_repeated and field.number in value.values:
      self.fail('Non-repeated field "%s" is specified multiple times.' %
                field.name)
    value.set_field(field, self.parse_value(field))

  def parse_value(self, field):
    ct = field.cpp_type
    if ct == km.CPPTYPE_MESSAGE:
      if self.depth >= self.MAX_DEPTH:
        self.fail('Message is too deep, the parser exceeded the configured '
                  'recursion limit of %d.' % self.MAX_DEPTH)
      self.depth += 1
      if self.try_consume('{'):
        close = '}'
      else:
        self.expect('<')
        close = '>'
      value = self.parse_fields(field.message_type, close)
      self.depth -= 1
      return value
    if ct == km.CPPTYPE_STRING:
      if self.cur.kind != kest_parse.STRING:
        self.fail('Expected string, got: %s' % self.cur.text)
      data = b''
      while self.cur.kind == kest_parse.STRING:
        data += kest_parse.unescape_string(self.next().text)
      return (data if field.type == km.TYPE_BYTES
              else kest_parse.to_text(data))
    negative = self.try_consume('-')
    t = self.next()
    if ct == km.CPPTYPE_ENUM:
      if t.kind == kest_parse.IDENTIFIER and not negative:
        ev = field.enum_type.value_by_name(t.text)
        if ev is None:
          self.fail('Unknown enumeration value of "%s" for field "%s".' %
                    (t.text, field.name))
        return ev.number
      if t.kind == kest_parse.INTEGER:
        n = kest_parse.parse_integer(t.text, INT32_MAX + 1)
        if n is None:
          self.fail('Integer out of range (%s)' % t.text)
        return -n if negative else n
      self.fail('Expected integer or identifier, got: %s' % t.text)
    if ct == km.CPPTYPE_BOOL:
      if t.text in ('true', 'True', 't', '1') and not negative:
        return True
      if t.text in ('false', 'False', 'f', '0') and not negative:
        return False
      self.fail('Invalid value for boolean field "%s". Value: "%s".' %
                (field.name, t.text))
    if ct in (km.CPPTYPE_FLOAT, km.CPPTYPE_DOUBLE):
      if t.kind in (kest_parse.INTEGER, kest_parse.FLOAT):
        v = kest_parse.parse_float(t.text)
      elif t.kind == kest_parse.IDENTIFIER and t.text.lower() in (
          'inf', 'infinity', 'nan'):
        v = float('nan') if t.text.lower() == 'nan' else float('inf')
      else:
        self.fail('Expected double, got: %s' % t.text)
      v = -v if negative else v
      return kest_parse._to_float32(v) if ct == km.CPPTYPE_FLOAT else v
    if t.kind != kest_parse.INTEGER:
      self.fail('Expected integer, got: %s' % t.text)
    lo, hi = {km.CPPTYPE_INT32: (INT32_MIN, INT32_MAX),
              km.CPPTYPE_INT64: (INT64_MIN, INT64_MAX),
              km.CPPTYPE_UINT32: (0, UINT32_MAX),
              km.CPPTYPE_UINT64: (0, UINT64_MAX)}[ct]
    n = kest_parse.parse_integer(t.text, UINT64_MAX)
    if n is None:
      self.fail('Integer out of range (%s)' % t.text)
    n = -n if negative else n
    if not lo <= n <= hi:
      self.fail('Integer out of range (%s)' % t.text)
    return n


def load(name, roots):
  """Loads `name` with a fresh pool over `roots`; returns (pool, file)."""
  pool = Pool(roots)
  return pool, pool.load(name)
