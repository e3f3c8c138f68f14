"""Writes the C++ classes of a linked .kest file (FILE.ks.h and FILE.ks.cc).

The output has the shape the C++ back end of kestc prints: one final class
per message deriving from `Message` (a field-less one from the zero-fields
base), with its accessors, `Impl_` storage, constant-initialised default
instance, class data (`ClassDataFull` with the file's descriptor table) and
constant parse table; one enum per schema enum with its helpers and
`<Enum>_descriptor()`; extension identifiers; and per file the reflection
tables: the offsets table, the migration schemas, the default instances,
the serialized FileDescriptorKest and the `DescriptorTable` that
`AddDescriptors` registers at static initialisation.

Only what the runtime's own schemas use is supported: kest2 files with
scalar, enum, string, bytes and message fields (singular and repeated,
packed or not), extension ranges and message extensions. Anything else
(oneofs, maps, groups, non-empty string defaults, ...) is rejected with an
error naming the element, so the tool never prints code it cannot stand
behind.

Differences from the back end that follow from the state of the runtime
(each says what changes once the piece exists):
  * the descriptor methods in the class data are written here (the type
    name as a constant, the list of missing required fields from the
    generated accessors, the parse table and the space used) instead of the
    reflection-based ones, so that none of them needs the descriptors while
    the generated pool is building the runtime's own schemas; the debug
    string names the type and address until the text format exists;
  * every fast-table slot leads to the mini parser (a one-slot table), and
    submessage entries reach their tables through default instances.
"""

import kest_link
import kest_model as km
import descriptor_encode

# --------------------------------------------------------------------------
# Names

_CPP_KEYWORDS = frozenset('''
NULL alignas alignof and and_eq asm assert auto bitand bitor bool break case
catch char class compl const constexpr const_cast continue decltype default
delete do double dynamic_cast else enum explicit export extern false float
for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast
return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq char8_t
char16_t char32_t concept consteval constinit co_await co_return co_yield
requires'''.split())
_RESERVED_TYPE_NAMES = frozenset([
    'GetDescriptor', 'GetReflection', 'default_instance', 'Swap',
    'UnsafeArenaSwap', 'New', 'CopyFrom', 'MergeFrom', 'IsInitialized',
    'GetMetadata', 'Clear'])
_RESERVED_FIELD_NAMES = frozenset([
    'unknown_fields', 'mutable_unknown_fields', 'descriptor',
    'default_instance'])


class WriterError(Exception):
  pass


def identifier_form(text):
  """Letters and digits kept, every other byte as "_" + two hex digits."""
  out = []
  for b in text.encode('utf-8'):
    c = chr(b)
    if c.isascii() and c.isalnum():
      out.append(c)
    else:
      out.append('_%02x' % b)
  return ''.join(out)


def underscores_to_camel(name, cap_first):
  out = []
  cap_next = cap_first
  for c in name:
    if 'a' <= c <= 'z':
      out.append(c.upper() if cap_next else c)
      cap_next = False
    elif 'A' <= c <= 'Z':
      out.append(c)
      cap_next = False
    elif '0' <= c <= '9':
      out.append(c)
      cap_next = True
    else:
      cap_next = True
  return ''.join(out)


def class_name(element):
  name = element.cpp_name
  if name in _CPP_KEYWORDS or name in _RESERVED_TYPE_NAMES:
    name += '_'
  return name


def field_name(field):
  name = field.name.lower()
  if name in _CPP_KEYWORDS or name in _RESERVED_FIELD_NAMES:
    name += '_'
  return name


def value_name(value):
  name = value.name
  return name + '_' if name in _CPP_KEYWORDS else name


def namespace_of(f):
  if not f.package:
    return ''
  return '::'.join(p + '_' if p in _CPP_KEYWORDS else p
                   for p in f.package.split('.'))


def qualified(element):
  ns = namespace_of(element.file)
  return ('::%s::%s' % (ns, class_name(element))) if ns else (
      '::' + class_name(element))


def enum_prefix(enum):
  """PREFIX of nested enum values (CLASS + "_"), empty at top level."""
  return class_name(enum) + '_' if enum.containing_type is not None else ''


def enum_value_cpp(value):
  return enum_prefix(value.enum) + value_name(value)


def qualified_enum_value(value):
  ns = namespace_of(value.enum.file)
  return ('::%s::%s' % (ns, enum_value_cpp(value))) if ns else (
      '::' + enum_value_cpp(value))


# --------------------------------------------------------------------------
# Field types

_WFL_NAME = {
    km.TYPE_DOUBLE: 'Double', km.TYPE_FLOAT: 'Float', km.TYPE_INT64: 'Int64',
    km.TYPE_UINT64: 'UInt64', km.TYPE_INT32: 'Int32',
    km.TYPE_FIXED64: 'Fixed64', km.TYPE_FIXED32: 'Fixed32',
    km.TYPE_BOOL: 'Bool', km.TYPE_STRING: 'String', km.TYPE_BYTES: 'Bytes',
    km.TYPE_UINT32: 'UInt32', km.TYPE_ENUM: 'Enum',
    km.TYPE_SFIXED32: 'SFixed32', km.TYPE_SFIXED64: 'SFixed64',
    km.TYPE_SINT32: 'SInt32', km.TYPE_SINT64: 'SInt64',
    km.TYPE_MESSAGE: 'Message', km.TYPE_GROUP: 'Group',
}
_FIXED_SIZE = {
    km.TYPE_DOUBLE: 8, km.TYPE_FIXED64: 8, km.TYPE_SFIXED64: 8,
    km.TYPE_FLOAT: 4, km.TYPE_FIXED32: 4, km.TYPE_SFIXED32: 4,
    km.TYPE_BOOL: 1,
}
_SCALAR_CPP = {
    km.CPPTYPE_INT32: '::int32_t', km.CPPTYPE_INT64: '::int64_t',
    km.CPPTYPE_UINT32: '::uint32_t', km.CPPTYPE_UINT64: '::uint64_t',
    km.CPPTYPE_DOUBLE: 'double', km.CPPTYPE_FLOAT: 'float',
    km.CPPTYPE_BOOL: 'bool',
}
_SCALAR_ALIGN = {
    km.CPPTYPE_INT32: 4, km.CPPTYPE_INT64: 8, km.CPPTYPE_UINT32: 4,
    km.CPPTYPE_UINT64: 8, km.CPPTYPE_DOUBLE: 8, km.CPPTYPE_FLOAT: 4,
    km.CPPTYPE_BOOL: 1, km.CPPTYPE_ENUM: 4,
}

# Type cards (the field_layout constants of the parser).
_FC_SINGULAR, _FC_OPTIONAL, _FC_REPEATED = 0, 1 << 4, 2 << 4
_REP_SSTRING = 4 << 6
_TV_DEFAULT = 1 << 9
_CARD_NAMES = {
    1: 'Bool', 2177: 'UInt32', 2179: 'Fixed32', 2241: 'UInt64',
    2243: 'Fixed64', 4225: 'Int32', 4227: 'SFixed32', 4289: 'Int64',
    4291: 'SFixed64', 4737: 'SInt32', 4801: 'SInt64', 6273: 'OpenEnum',
    6275: 'Float', 6339: 'Double', 7297: 'Enum', 7809: 'EnumRange',
}
_CARD_BY_TYPE = {
    km.TYPE_BOOL: 1, km.TYPE_UINT32: 2177, km.TYPE_FIXED32: 2179,
    km.TYPE_UINT64: 2241, km.TYPE_FIXED64: 2243, km.TYPE_INT32: 4225,
    km.TYPE_SFIXED32: 4227, km.TYPE_INT64: 4289, km.TYPE_SFIXED64: 4291,
    km.TYPE_SINT32: 4737, km.TYPE_SINT64: 4801, km.TYPE_FLOAT: 6275,
    km.TYPE_DOUBLE: 6339,
}
_CARD_BYTES, _CARD_UTF8 = 2053, 3077
_CARD_MESSAGE = 6


def _wire_type(field):
  if field.is_packed:
    return 2
  t = field.type
  if t in (km.TYPE_DOUBLE, km.TYPE_FIXED64, km.TYPE_SFIXED64):
    return 1
  if t in (km.TYPE_FLOAT, km.TYPE_FIXED32, km.TYPE_SFIXED32):
    return 5
  if t in (km.TYPE_STRING, km.TYPE_BYTES, km.TYPE_MESSAGE):
    return 2
  if t == km.TYPE_GROUP:
    return 3
  return 0


def _varint_size(value):
  n = 1
  while value >= 0x80:
    value >>= 7
    n += 1
  return n


def tag_size(field):
  return _varint_size(field.number << 3)


def enum_range(enum):
  """(first, last) when the enum's values are contiguous, else None."""
  values = [v.number for v in enum.values]
  if all(b == a + 1 for a, b in zip(values, values[1:])):
    return values[0], values[-1]
  lo, hi = min(values), max(values)
  if hi - lo >= len(values):
    return None
  present = set(values)
  if all(n in present for n in range(lo, hi + 1)):
    return lo, hi
  return None


def generate_enum_data(sorted_values):
  """The closed-enum validation words the parser's ValidateEnum reads."""
  max_bitmap_bits = 0xFFE0
  i = 0
  further = []
  values = sorted_values
  while i < len(values) and values[i] < -32768:
    further.append(values[i])
    i += 1
  run_start, run_length = 0, 0
  if i < len(values) and values[i] <= 32767:
    run_start = values[i]
    i += 1
    run_length = 1
    while (i < len(values) and run_length < 0xFFFF and
           values[i] == run_start + run_length):
      run_length += 1
      i += 1
  bitmap_base = run_start + run_length
  in_bitmap = []
  bitmap_bits = 0
  pending = []
  while i < len(values):
    pos = values[i] - bitmap_base
    if pos < bitmap_bits:
      in_bitmap.append(values[i])
    else:
      new_bits = (pos // 32 + 1) * 32
      cost = (new_bits - bitmap_bits) // 32
      covered = 1 + len(pending)
      if new_bits <= max_bitmap_bits and covered >= cost:
        bitmap_bits = new_bits
        in_bitmap.append(values[i])
        in_bitmap.extend(pending)
        pending = []
      else:
        pending.append(values[i])
    i += 1
  further.extend(pending)
  further.sort()
  data = [0] * (2 + bitmap_bits // 32 + len(further))
  data[0] = (run_start & 0xFFFF) | (run_length << 16)
  data[1] = bitmap_bits | (len(further) << 16)
  for v in in_bitmap:
    pos = v - bitmap_base
    data[2 + pos // 32] |= 1 << (pos % 32)
  base = 2 + bitmap_bits // 32
  nxt = [0]

  def eytzinger(pos):
    if pos >= len(further):
      return
    eytzinger(2 * pos + 1)
    data[base + pos] = further[nxt[0]] & 0xFFFFFFFF
    nxt[0] += 1
    eytzinger(2 * pos + 2)

  eytzinger(0)
  return data


# --------------------------------------------------------------------------
# Per-field and per-message facts


class FieldInfo:
  """What the writer needs to know about one field."""

  def __init__(self, field, msg):
    self.f = field
    self.msg = msg
    self.name = field_name(field)
    self.member = self.name + '_'
    self.camel = underscores_to_camel(field.name, True)
    self.number = field.number
    self.hasbit = -1
    t = field.type
    ct = field.cpp_type
    if field.in_real_oneof or field.is_map or t == km.TYPE_GROUP:
      raise WriterError('%s: oneofs, maps and groups are not supported by '
                        'the stage-0 writer' % field.full_name)
    if field.options.get('weak', False) or field.options.get('lazy', False):
      raise WriterError('%s: weak and lazy fields are not supported by the '
                        'stage-0 writer' % field.full_name)
    if not field.is_repeated and not field.has_presence:
      raise WriterError('%s: fields without presence are not supported by '
                        'the stage-0 writer' % field.full_name)
    if ct == km.CPPTYPE_STRING:
      if field.cpp_string_type != 'STRING':
        raise WriterError('%s: only standard string fields are supported by '
                          'the stage-0 writer' % field.full_name)
      if field.has_default and field.default_value:
        raise WriterError('%s: non-empty string defaults are not supported '
                          'by the stage-0 writer' % field.full_name)
    self.kind = ('message' if ct == km.CPPTYPE_MESSAGE else
                 'string' if ct == km.CPPTYPE_STRING else
                 'enum' if ct == km.CPPTYPE_ENUM else 'scalar')
    self.repeated = field.is_repeated
    self.packed = field.is_packed
    self.tag_size = tag_size(field)
    self.wfl = _WFL_NAME[t]
    if self.kind == 'enum':
      if not field.legacy_enum_field_treated_as_closed:
        raise WriterError('%s: open enums are not supported by the stage-0 '
                          'writer' % field.full_name)
      self.enum = field.enum_type
      self.enum_cpp = qualified(self.enum)
    if self.kind == 'message':
      self.sub = field.message_type
      self.sub_cpp = qualified(self.sub)

  # C++ types.
  @property
  def value_type(self):
    """The accessor's value type (scalars and enums)."""
    if self.kind == 'enum':
      return self.enum_cpp
    return _SCALAR_CPP[self.f.cpp_type]

  @property
  def storage_type(self):
    k = self.kind
    if self.repeated:
      if k == 'message':
        return '::orvane::kestrium::RepeatedPtrField<%s>' % self.sub_cpp
      if k == 'string':
        return '::orvane::kestrium::RepeatedPtrField<std::string>'
      if k == 'enum':
        return '::orvane::kestrium::RepeatedField<int>'
      return '::orvane::kestrium::RepeatedField<%s>' % self.value_type
    if k == 'message':
      return self.sub_cpp + '*'
    if k == 'string':
      return '::orvane::kestrium::internal::ArenaStringPtr'
    if k == 'enum':
      return 'int'
    return self.value_type

  @property
  def family(self):
    """Storage order: repeated, string, message, zero scalar, other."""
    if self.repeated:
      return 0
    if self.kind == 'string':
      return 1
    if self.kind == 'message':
      return 2
    return 3 if self.default_literal_is_zero else 4

  @property
  def align(self):
    if self.repeated or self.kind in ('string', 'message'):
      return 8
    return _SCALAR_ALIGN[self.f.cpp_type]

  @property
  def default_literal(self):
    f = self.f
    if self.kind == 'enum':
      v = f.default_value if f.has_default else f.enum_type.values[0]
      return str(v.number)
    if f.cpp_type == km.CPPTYPE_BOOL:
      return 'true' if (f.has_default and f.default_value) else 'false'
    value = f.default_value if f.has_default else 0
    ct = f.cpp_type
    if ct in (km.CPPTYPE_DOUBLE, km.CPPTYPE_FLOAT):
      if value != value or value in (float('inf'), float('-inf')):
        raise WriterError('%s: non-finite defaults are not supported by the '
                          'stage-0 writer' % f.full_name)
      text = repr(float(value))
      return text + ('f' if ct == km.CPPTYPE_FLOAT else '')
    if ct == km.CPPTYPE_INT64:
      if value == -(1 << 63):
        return '::int64_t{-9223372036854775807 - 1}'
      return '::int64_t{%d}' % value
    if ct == km.CPPTYPE_UINT64:
      return '::uint64_t{%du}' % value
    if ct == km.CPPTYPE_UINT32:
      return '%du' % value
    if value == -(1 << 31):
      return '(-2147483647 - 1)'
    return str(value)

  @property
  def default_literal_is_zero(self):
    f = self.f
    if self.kind == 'enum':
      v = f.default_value if f.has_default else f.enum_type.values[0]
      return v.number == 0
    if not f.has_default:
      return True
    v = f.default_value
    if isinstance(v, float):
      return v == 0 and str(v)[0] != '-'
    return not v

  @property
  def has_word(self):
    return self.hasbit // 32

  @property
  def has_mask(self):
    return '0x%08xu' % (1 << (self.hasbit % 32))

  # Type card of the parse table.
  def type_card(self):
    f = self.f
    fc = _FC_REPEATED if self.repeated else (
        _FC_OPTIONAL if self.hasbit >= 0 else _FC_SINGULAR)
    if self.kind == 'message':
      return fc | _CARD_MESSAGE | _TV_DEFAULT
    if self.kind == 'string':
      card = _CARD_UTF8 if f.requires_utf8_validation else _CARD_BYTES
      return fc | card | (_REP_SSTRING if self.repeated else 0)
    if self.kind == 'enum':
      card = 7809 if enum_range(self.enum) is not None else 7297
    else:
      card = _CARD_BY_TYPE[f.type]
    if self.packed:
      card += 1
    return fc | card

  def type_card_text(self):
    card = self.type_card()
    fc = ['Singular', 'Optional', 'Repeated', 'Oneof'][(card >> 4) & 3]
    out = '::_fl::kFc' + fc
    if self.kind == 'message':
      return out + ' | ::_fl::kMessage | ::_fl::kTvDefault'
    if self.kind == 'string':
      combo = card & ~(3 << 4) & ~(7 << 6)
      out += ' | ::_fl::k' + ('Utf8String' if combo == _CARD_UTF8 else
                             'Bytes')
      return out + (' | ::_fl::kRepSString' if self.repeated else
                    ' | ::_fl::kRepAString')
    combo = card & ~(3 << 4)
    packed = combo - 1 if self.packed else combo
    return out + ' | ::_fl::k' + ('Packed' if self.packed else '') + \
        _CARD_NAMES[packed]


class MessageInfo:
  """Layout and table facts of one message."""

  def __init__(self, msg, index, ctx):
    self.m = msg
    self.index = index
    self.ctx = ctx
    self.cls = class_name(msg)
    self.qcls = qualified(msg)
    if msg.real_oneofs:
      raise WriterError('%s: oneofs are not supported by the stage-0 writer'
                        % msg.full_name)
    if msg.options.get('message_set_wire_format', False):
      raise WriterError('%s: message sets are not supported by the stage-0 '
                        'writer' % msg.full_name)
    self.fields = [FieldInfo(f, msg) for f in msg.fields]
    # Storage order: by family, then by falling alignment, keeping the
    # declaration order among equals. That leaves no padding between the
    # members of one family.
    self.storage = sorted(self.fields,
                          key=lambda fi: (fi.family, -fi.align,
                                          fi.f.index))
    n = 0
    for fi in self.storage:
      if fi.f.hasbit_mode != km.HASBIT_NONE:
        fi.hasbit = n
        n += 1
    self.hasbit_count = n
    self.hasbit_words = (n + 31) // 32
    self.by_number = sorted(self.fields, key=lambda fi: fi.number)
    self.has_extensions = bool(msg.extension_ranges)
    self.needs_check = msg.needs_init_check
    self.default_instance = '_%s_default_instance_' % self.cls
    self.class_data = self.cls + '_class_data_'
    # A message without fields derives from the zero-fields base, which
    # keeps only the unknown fields and the cached size.
    self.zero_fields = not self.fields and not self.has_extensions


# --------------------------------------------------------------------------
# Output helper


class Out:
  """Collects lines; `p` takes text with embedded newlines."""

  def __init__(self):
    self.lines = []

  def p(self, text=''):
    self.lines.extend(text.split('\n'))

  def text(self):
    out = '\n'.join(self.lines)
    return out.rstrip('\n') + '\n'


HRULE_THICK = '// ' + '=' * 67
HRULE_THIN = '// ' + '-' * 67

# Field names of a file that C libraries may define as macros (glibc's
# <sys/sysmacros.h> defines `major` and `minor`): its header undefines them.
UNDEF_MACROS = {
    'orvane/kestrium/compiler/plugin.kest': ('major', 'minor'),
}


# --------------------------------------------------------------------------
# The file writer


class FileWriter:
  """Writes the header and source of one linked file."""

  def __init__(self, pool, f, dllexport_decl='KESTRIUM_EXPORT'):
    self.pool = pool
    self.f = f
    self.id = identifier_form(f.name)
    self.base = f.name[:-len('.kest')] if f.name.endswith('.kest') else \
        f.name
    self.export = 'KESTRIUM_INTERNAL_EXPORT_' + self.id
    self.dllexport_decl = dllexport_decl
    self.ns = namespace_of(f)
    for e in f.all_enums():
      if not e.is_closed:
        raise WriterError('%s: open enums are not supported by the stage-0 '
                          'writer' % e.full_name)
    self.messages = [MessageInfo(m, i, self)
                     for i, m in enumerate(f.all_messages())]
    self.enums = list(f.all_enums())
    # The order in which descriptor assignment walks the file: every
    # message after its nested messages, each followed by its own enums;
    # the top-level enums last. Migration schemas and default instances
    # follow the message order, the enum descriptor array the enum order.
    by_message = {id(mi.m): mi for mi in self.messages}
    self.schema_order = []
    self.enum_order = []

    def walk(m):
      for n in m.nested_types:
        walk(n)
      self.schema_order.append(by_message[id(m)])
      self.enum_order.extend(m.enums)
    for m in f.messages:
      walk(m)
    self.enum_order.extend(f.enums)
    self.enum_index = {id(e): i for i, e in enumerate(self.enum_order)}
    self.table = 'descriptor_table_' + self.id
    # Messages that can hold a message of their own type (through their
    # message fields, at any depth) look for the source of a copy among
    # their sub-messages; the walk passes through the types on the way from
    # such a message back to its type (`holder`). Types of other files
    # cannot hold types of this one (imports have no cycles).
    reach = {}

    def reachable(m):
      if id(m) in reach:
        return reach[id(m)]
      reach[id(m)] = set()
      out = set()
      for fi in by_message[id(m)].fields:
        if fi.kind == 'message' and fi.sub.file is f:
          out.add(id(fi.sub))
          out |= reachable(fi.sub)
      reach[id(m)] = out
      return out
    for mi in self.messages:
      reachable(mi.m)
    # Settle cycles: repeat until no set grows.
    changed = True
    while changed:
      changed = False
      for mi in self.messages:
        grown = set(reach[id(mi.m)])
        for sub in list(grown):
          grown |= reach[sub]
        if grown != reach[id(mi.m)]:
          reach[id(mi.m)] = grown
          changed = True
    self_holding = {id(mi.m) for mi in self.messages
                    if id(mi.m) in reach[id(mi.m)]}
    below_self_holding = set()
    for m in self_holding:
      below_self_holding |= reach[m]
    for mi in self.messages:
      mi.self_holding = id(mi.m) in self_holding
      mi.holder = mi.self_holding or (
          id(mi.m) in below_self_holding and
          bool(reach[id(mi.m)] & self_holding))
    self.extensions = list(f.all_extensions())
    for x in self.extensions:
      if x.cpp_type != km.CPPTYPE_MESSAGE or x.is_repeated:
        raise WriterError('%s: only singular message extensions are '
                          'supported by the stage-0 writer' % x.full_name)
      if x.extension_scope is not None:
        raise WriterError('%s: message-scoped extensions are not supported '
                          'by the stage-0 writer' % x.full_name)
    self.serialized = descriptor_encode.encode_file(pool, f)

  # ---- helpers -----------------------------------------------------------

  def message_info(self, m):
    """The MessageInfo of a message of this file, or None."""
    for mi in self.messages:
      if mi.m is m:
        return mi
    return None

  def preamble(self, out):
    out.p('// Generated by the kestrium compiler.  DO NOT EDIT!\n'
          '// NO CHECKED-IN KESTRIUM GENCODE\n'
          '// source: %s\n'
          '// Kestrium C++ Version: 6.33.0\n' % self.f.name)

  def open_ns(self, out):
    if self.ns:
      out.p('namespace %s {' % ' {\nnamespace '.join(self.ns.split('::')))

  def close_ns(self, out):
    if self.ns:
      for part in reversed(self.ns.split('::')):
        out.p('}  // namespace %s' % part)

  # ======================================================================
  # Header

  def header(self):
    out = Out()
    self.preamble(out)
    guard = identifier_form(self.base + '.ks.h')
    out.p('#ifndef %s\n#define %s\n' % (guard, guard))
    out.p('#include <limits>\n#include <string>\n#include <type_traits>\n'
          '#include <utility>\n')
    out.p('#include "orvane/kestrium/runtime_version.h"\n'
          '#if KESTRIUM_VERSION != 6033000\n'
          '#error "Kestrium C++ gencode is built with an incompatible version '
          'of"\n'
          '#error "Kestrium C++ headers/runtime. See"\n'
          '#error "https://kestrium.orvane.dev/support/'
          'cross-version-runtime-guarantee#cpp"\n'
          '#endif')
    includes = ['io/coded_stream.h', 'arena.h', 'arenastring.h',
                'generated_message_tctable_decl.h',
                'generated_message_util.h', 'metadata_lite.h',
                'generated_message_reflection.h', 'message.h', 'has_bits.h']
    if any(mi.zero_fields for mi in self.messages):
      includes.append('generated_message_bases.h')
    for inc in includes:
      out.p('#include "orvane/kestrium/%s"' % inc)
    out.p('#include "orvane/kestrium/repeated_field.h"  '
          '// IWYU pragma: export')
    out.p('#include "orvane/kestrium/repeated_ptr_field.h"  '
          '// IWYU pragma: export')
    out.p('#include "orvane/kestrium/extension_set.h"  '
          '// IWYU pragma: export')
    out.p('#include "orvane/kestrium/unknown_field_set.h"')
    for dep in self.f.dependencies:
      dbase = dep[:-len('.kest')] if dep.endswith('.kest') else dep
      out.p('#include "%s.ks.h"' % dbase)
    out.p('// @@kestc_insertion_point(includes)\n')
    out.p('// Must be included last.\n'
          '#include "orvane/kestrium/port_def.inc"\n')
    out.p('#define %s %s\n' % (self.export, self.dllexport_decl))
    # Names that some C libraries define as macros and that this file uses
    # as field names.
    for name in UNDEF_MACROS.get(self.f.name, ()):
      out.p('#ifdef %s\n#undef %s\n#endif  // %s' % (name, name, name))
    if self.f.name in UNDEF_MACROS:
      out.p('')
    self.global_state_decls(out)
    self.forward_decls(out)
    self.open_ns(out)
    out.p('')
    for e in self.enums:
      self.enum_decl(out, e)
    out.p('// ' + '=' * 67 + '\n')
    for i, mi in enumerate(self.messages):
      if i:
        out.p(HRULE_THIN)
      self.class_decl(out, mi)
      out.p('')
    for x in self.extensions:
      self.extension_decl(out, x)
    out.p('\n' + HRULE_THICK + '\n')
    out.p('\n#ifdef __GNUC__\n#pragma GCC diagnostic push\n'
          '#pragma GCC diagnostic ignored "-Wstrict-aliasing"\n'
          '#endif  // __GNUC__')
    for i, mi in enumerate(self.messages):
      if i:
        out.p(HRULE_THIN + '\n')
      self.inline_defs(out, mi)
    out.p('#ifdef __GNUC__\n#pragma GCC diagnostic pop\n#endif  // __GNUC__\n')
    out.p('// @@kestc_insertion_point(namespace_scope)')
    self.close_ns(out)
    out.p('\n\n// @@kestc_insertion_point(global_scope)\n')
    out.p('#include "orvane/kestrium/port_undef.inc"\n')
    out.p('#endif  // %s' % guard)
    return out.text()

  def global_state_decls(self, out):
    size = len(self.serialized)
    out.p('// Internal implementation detail -- do not use these members.')
    out.p('struct %s TableStruct_%s {\n'
          '  static const ::uint32_t offsets[];\n};'
          % (self.export, self.id))
    out.p('// The serialized FileDescriptorKest of this file (%d bytes, then a '
          'terminating\n// zero), from which the descriptor pool builds its '
          'descriptors.' % size)
    out.p('extern "C" %s const char descriptor_table_kestdef_%s[%d];'
          % (self.export, self.id, size + 1))
    out.p('// What the descriptor machinery knows of this file: the bytes '
          'above, the\n// tables of the files it imports, and the layout of '
          'its messages.')
    out.p('extern "C" %s const ::orvane::kestrium::internal::DescriptorTable\n'
          '    %s;\n' % (self.export, self.table))

  def forward_decls(self, out):
    if not self.messages and not self.enums:
      return
    self.open_ns(out)
    for e in sorted(self.enums, key=class_name):
      out.p('enum %s : int;' % class_name(e))
    for mi in sorted(self.messages, key=lambda m: m.cls):
      out.p('class %s;' % mi.cls)
      out.p('struct %sDefaultTypeInternal;' % mi.cls)
      out.p('%s extern %sDefaultTypeInternal %s;'
            % (self.export, mi.cls, mi.default_instance))
      out.p('%s extern const ::orvane::kestrium::internal::ClassDataFull '
            '%s;' % (self.export, mi.class_data))
    self.close_ns(out)
    out.p('')

  # ---- enums -------------------------------------------------------------

  def enum_decl(self, out, e):
    cls = class_name(e)
    prefix = enum_prefix(e)
    out.p('enum %s : int {' % cls)
    for v in e.values:
      out.p('  %s = %s,' % (enum_value_cpp(v), _int_literal(v.number)))
    out.p('};\n')
    numbers = [v.number for v in e.values]
    lo, hi = min(numbers), max(numbers)
    out.p('%s extern const ::uint32_t %s_internal_data_[];'
          % (self.export, cls))
    out.p('inline constexpr %s %s%s_MIN =\n    static_cast<%s>(%s);'
          % (cls, prefix, e.name, cls, _int_literal(lo)))
    out.p('inline constexpr %s %s%s_MAX =\n    static_cast<%s>(%s);'
          % (cls, prefix, e.name, cls, _int_literal(hi)))
    if hi < 2147483647:
      out.p('inline constexpr int %s%s_ARRAYSIZE = %s + 1;'
            % (prefix, e.name, _int_literal(hi)))
    rng = enum_range(e)
    if rng is not None:
      out.p('inline bool %s_IsValid(int value) {\n'
            '  return %s <= value && value <= %s;\n}'
            % (cls, _int_literal(rng[0]), _int_literal(rng[1])))
    else:
      out.p('%s bool %s_IsValid(int value);' % (self.export, cls))
    out.p('// The enum\'s descriptor in the generated pool (built on first '
          'use).')
    out.p('%s const ::orvane::kestrium::EnumDescriptor* %s_descriptor();'
          % (self.export, cls))
    out.p('// The name of `value`; the empty string for a number that is '
          'not a value.')
    out.p('%s const std::string& %s_Name(%s value);'
          % (self.export, cls, cls))
    out.p('// The value named `name`; false (leaving `*value` alone) for any '
          'other text.')
    out.p('%s bool %s_Parse(::absl::string_view name, %s* value);\n'
          % (self.export, cls, cls))

  # ---- classes -----------------------------------------------------------

  def class_decl(self, out, mi):
    m = mi.m
    c = mi.cls
    ks = '::orvane::kestrium'
    ksi = '::orvane::kestrium::internal'
    zero = mi.zero_fields
    base = ('%s::ZeroFieldsBase' % ksi) if zero else ('%s::Message' % ks)
    out.p('// The message %s.' % m.full_name)
    out.p('class %s %s final : public %s\n'
          '/* @@kestc_insertion_point(class_definition:%s) */ {'
          % (self.export, c, base, m.full_name))
    out.p(' public:')
    out.p('  inline %s() : %s(nullptr) {}' % (c, c))
    out.p('  ~%s() override;' % c)
    out.p('  explicit constexpr %s(%s::ConstantInitialized);\n' % (c, ksi))
    out.p('  inline %s(const %s& from) : %s(nullptr, from) {}' % (c, c, c))
    out.p('  inline %s(%s&& from) noexcept : %s(nullptr, std::move(from)) {}'
          % (c, c, c))
    out.p('  inline %s& operator=(const %s& from) {\n'
          '    CopyFrom(from);\n    return *this;\n  }' % (c, c))
    out.p('  inline %s& operator=(%s&& from) noexcept {\n'
          '    if (this == &from) return *this;\n'
          '    if (GetArena() == from.GetArena()) {\n'
          '      InternalSwap(&from);\n'
          '    } else {\n'
          '      CopyFrom(from);\n'
          '    }\n'
          '    return *this;\n  }\n' % (c, c))
    out.p('  // The fields of unknown numbers (and of unregistered extensions),'
          '\n  // in the order they were read.')
    out.p('  inline const %s::UnknownFieldSet& unknown_fields() const {\n'
          '    return _internal_metadata_.unknown_fields<%s::UnknownFieldSet>(\n'
          '        %s::UnknownFieldSet::default_instance);\n  }'
          % (ks, ks, ks))
    out.p('  inline %s::UnknownFieldSet* mutable_unknown_fields() {\n'
          '    return _internal_metadata_.mutable_unknown_fields<'
          '%s::UnknownFieldSet>();\n  }\n' % (ks, ks))
    out.p('  // The type\'s descriptor and reflection in the generated pool '
          '(assigned\n  // on first use).')
    out.p('  static const %s::Descriptor* descriptor() {\n'
          '    return GetDescriptor();\n  }' % ks)
    out.p('  static const %s::Descriptor* GetDescriptor() {\n'
          '    return default_instance().GetMetadata().descriptor;\n  }' % ks)
    out.p('  static const %s::Reflection* GetReflection() {\n'
          '    return default_instance().GetMetadata().reflection;\n  }\n'
          % ks)
    out.p('  static const %s& default_instance() {\n'
          '    return *reinterpret_cast<const %s*>(\n'
          '        &%s);\n  }' % (c, c, mi.default_instance))
    out.p('  static constexpr int kIndexInFileMessages = %d;' % mi.index)
    out.p('  friend void swap(%s& a, %s& b) { a.Swap(&b); }' % (c, c))
    out.p('  inline void Swap(%s* other) {\n'
          '    if (other == this) return;\n'
          '    if (GetArena() == other->GetArena()) {\n'
          '      InternalSwap(other);\n'
          '    } else {\n'
          '      GenericSwap(other);\n'
          '    }\n  }' % c)
    out.p('  void UnsafeArenaSwap(%s* other) {\n'
          '    if (other == this) return;\n'
          '    KESTRIUM_DCHECK(GetArena() == other->GetArena());\n'
          '    InternalSwap(other);\n  }\n' % c)
    out.p('  // implements Message ' + '-' * 46 + '\n')
    out.p('  %s* New(%s::Arena* arena = nullptr) const {\n'
          '    return %s::Arena::Create<%s>(arena);\n  }' % (c, ks, ks, c))
    if zero:
      out.p('  void CopyFrom(const %s& from) {\n'
            '    %s::ZeroFieldsBase::CopyImpl(*this, from);\n  }' % (c, ksi))
      out.p('  void MergeFrom(const %s& from) {\n'
            '    %s::ZeroFieldsBase::MergeImpl(*this, from);\n  }\n'
            % (c, ksi))
    else:
      out.p('  void CopyFrom(const %s& from);' % c)
      out.p('  void MergeFrom(const %s& from) { %s::MergeImpl(*this, from); }'
            '\n' % (c, c))
      out.p(' private:')
      out.p('  static void MergeImpl(%s::MessageLite& to_msg,\n'
            '                        const %s::MessageLite& from_msg);\n'
            % (ks, ks))
    out.p(' public:')
    if mi.needs_check:
      out.p('  bool IsInitialized() const { return IsInitializedImpl(*this); }'
            )
      out.p('\n private:')
      out.p('  static bool IsInitializedImpl(const %s::MessageLite& msg);\n'
            % ks)
      out.p(' public:')
    if not zero:
      out.p('  void Clear() final;')
      out.p('  ::size_t ByteSizeLong() const final;')
      out.p('  ::uint8_t* _InternalSerialize(\n'
            '      ::uint8_t* target,\n'
            '      %s::io::EpsCopyOutputStream* stream) const final;' % ks)
    # Enclosing messages read the cached size of every submessage they
    # write; a direct read here spares them the class-data lookup of
    # MessageLite::GetCachedSize.
    out.p('  int GetCachedSize() const { return %s.Get(); }\n'
          % ('_cached_size_' if zero else '_impl_._cached_size_'))
    out.p(' private:')
    if zero:
      # The base swaps unknown fields across arenas too.
      out.p('  void InternalSwap(%s* other) {\n'
            '    %s::ZeroFieldsBase::InternalSwap(other);\n  }' % (c, ksi))
      out.p('  void GenericSwap(%s* other) { InternalSwap(other); }' % c)
    else:
      out.p('  void SharedDtor();')
      out.p('  void InternalSwap(%s* other);' % c)
      out.p('  void GenericSwap(%s* other);' % c)
    out.p('  static ::absl::string_view FullMessageName() { return "%s"; }\n'
          % m.full_name)
    out.p(' protected:')
    out.p('  explicit %s(%s::Arena* arena);' % (c, ks))
    out.p('  %s(%s::Arena* arena, const %s& from);' % (c, ks, c))
    out.p('  %s(%s::Arena* arena, %s&& from) noexcept\n'
          '      : %s(arena) {\n    *this = ::std::move(from);\n  }'
          % (c, ks, c, c))
    out.p('\n public:')
    out.p('  const %s::ClassData* GetClassData() const final;' % ksi)
    out.p('  static constexpr %s::ClassDataFull InternalGenerateClassData_();\n'
          % ksi)
    out.p('  %s::Metadata GetMetadata() const;\n' % ks)
    if mi.holder:
      out.p('  // Whether `candidate` is one of the messages this one holds, at '
            'any depth\n  // (extensions aside).\n'
            '  bool _InternalHolds(const void* candidate) const;\n')
    # Nested types.
    nested = m.nested_types
    if nested:
      out.p('  // nested types ' + '-' * 52 + '\n')
      for n in nested:
        out.p('  using %s = %s;' % (n.name, class_name(n)))
      out.p('')
    if m.enums:
      for e in m.enums:
        ec = class_name(e)
        out.p('  using %s = %s;' % (e.name, ec))
        for v in e.values:
          out.p('  static constexpr %s %s = %s;'
                % (e.name, value_name(v), enum_value_cpp(v)))
        out.p('  static inline bool %s_IsValid(int value) {\n'
              '    return %s_IsValid(value);\n  }' % (e.name, ec))
        out.p('  static constexpr %s %s_MIN = %s%s_MIN;'
              % (e.name, e.name, enum_prefix(e), e.name))
        out.p('  static constexpr %s %s_MAX = %s%s_MAX;'
              % (e.name, e.name, enum_prefix(e), e.name))
        if max(v.number for v in e.values) < 2147483647:
          out.p('  static constexpr int %s_ARRAYSIZE = %s%s_ARRAYSIZE;'
                % (e.name, enum_prefix(e), e.name))
        out.p('  static inline const ::orvane::kestrium::EnumDescriptor* '
              '%s_descriptor() {\n    return %s_descriptor();\n  }'
              % (e.name, ec))
        out.p('  static inline const std::string& %s_Name(%s value) {\n'
              '    return %s_Name(value);\n  }' % (e.name, e.name, ec))
        out.p('  static inline bool %s_Parse(::absl::string_view name, '
              '%s* value) {\n    return %s_Parse(name, value);\n  }\n'
              % (e.name, e.name, ec))
    # Accessors.
    out.p('  // accessors ' + '-' * 57 + '\n')
    if mi.fields:
      out.p('  enum : int {')
      for fi in mi.fields:
        out.p('    k%sFieldNumber = %d,' % (fi.camel, fi.number))
      out.p('  };')
    for fi in mi.fields:
      self.accessor_decls(out, fi)
    if mi.has_extensions:
      self.extension_accessor_decls(out, mi)
    out.p('  // @@kestc_insertion_point(class_scope:%s)' % m.full_name)
    out.p(' private:')
    out.p('  class _Internal;')
    table_args = self.table_args(mi)
    out.p('  friend class %s::TcParser;' % ksi)
    out.p('  static const %s::TcParseTable<%s>\n      _table_;\n'
          % (ksi, ', '.join(str(a) for a in table_args)))
    out.p('  friend class %s::MessageLite;' % ks)
    out.p('  friend class %s::Arena;' % ks)
    out.p('  friend struct %s::MessageCreator;' % ksi)
    out.p('  template <typename T>\n  friend class %s::Arena::InternalHelper;'
          % ks)
    out.p('  using InternalArenaConstructable_ = void;')
    out.p('  using DestructorSkippable_ = void;')
    if not zero:
      self.impl_decl(out, mi)
      out.p('  Impl_ _impl_;')
    out.p('  friend struct ::TableStruct_%s;' % self.id)
    out.p('};')

  def accessor_decls(self, out, fi):
    f = fi.f
    n = fi.name
    label = km.LABEL_NAMES[f.label]
    type_text = ('.' + (fi.sub.full_name if fi.kind == 'message' else
                        fi.enum.full_name)
                 if fi.kind in ('message', 'enum') else km.TYPE_NAMES[f.type])
    out.p('  // %s %s %s = %d;' % (label, type_text.lstrip('.'), f.name,
                                   f.number))
    dep = '[[deprecated]] ' if f.options.get('deprecated', False) else ''
    if fi.repeated:
      out.p('  %sint %s_size() const;' % (dep, n))
      out.p(' private:\n  int _internal_%s_size() const;\n\n public:' % n)
      out.p('  %svoid clear_%s();' % (dep, n))
      if fi.kind == 'message':
        s = fi.sub_cpp
        out.p('  %s%s* mutable_%s(int index);' % (dep, s, n))
        out.p('  %s::orvane::kestrium::RepeatedPtrField<%s>* mutable_%s();'
              % (dep, s, n))
        out.p(' private:')
        out.p('  const ::orvane::kestrium::RepeatedPtrField<%s>& '
              '_internal_%s() const;' % (s, n))
        out.p('  ::orvane::kestrium::RepeatedPtrField<%s>* '
              '_internal_mutable_%s();' % (s, n))
        out.p(' public:')
        out.p('  %sconst %s& %s(int index) const;' % (dep, s, n))
        out.p('  %s%s* add_%s();' % (dep, s, n))
        out.p('  %sconst ::orvane::kestrium::RepeatedPtrField<%s>& %s() '
              'const;' % (dep, s, n))
      elif fi.kind == 'string':
        out.p('  %sconst std::string& %s(int index) const;' % (dep, n))
        out.p('  %sstd::string* mutable_%s(int index);' % (dep, n))
        out.p('  template <typename Arg_ = const std::string&, '
              'typename... Args_>')
        out.p('  %svoid set_%s(int index, Arg_&& value, Args_... args);'
              % (dep, n))
        out.p('  %sstd::string* add_%s();' % (dep, n))
        out.p('  template <typename Arg_ = const std::string&, '
              'typename... Args_>')
        out.p('  %svoid add_%s(Arg_&& value, Args_... args);' % (dep, n))
        out.p('  %sconst ::orvane::kestrium::RepeatedPtrField<std::string>& '
              '%s() const;' % (dep, n))
        out.p('  %s::orvane::kestrium::RepeatedPtrField<std::string>* '
              'mutable_%s();' % (dep, n))
        out.p(' private:')
        out.p('  const ::orvane::kestrium::RepeatedPtrField<std::string>& '
              '_internal_%s() const;' % n)
        out.p('  ::orvane::kestrium::RepeatedPtrField<std::string>* '
              '_internal_mutable_%s();' % n)
        out.p(' public:')
      else:
        v = fi.value_type
        st = fi.storage_type
        out.p('  %s%s %s(int index) const;' % (dep, v, n))
        out.p('  %svoid set_%s(int index, %s value);' % (dep, n, v))
        out.p('  %svoid add_%s(%s value);' % (dep, n, v))
        out.p('  %sconst %s& %s() const;' % (dep, st, n))
        out.p('  %s%s* mutable_%s();' % (dep, st, n))
        out.p(' private:')
        out.p('  const %s& _internal_%s() const;' % (st, n))
        out.p('  %s* _internal_mutable_%s();' % (st, n))
        out.p(' public:')
      out.p('')
      return
    out.p('  %sbool has_%s() const;' % (dep, n))
    out.p('  %svoid clear_%s();' % (dep, n))
    if fi.kind == 'message':
      s = fi.sub_cpp
      out.p('  %sconst %s& %s() const;' % (dep, s, n))
      out.p('  %s[[nodiscard]] %s* release_%s();' % (dep, s, n))
      out.p('  %s%s* mutable_%s();' % (dep, s, n))
      out.p('  %svoid set_allocated_%s(%s* value);' % (dep, n, s))
      out.p('  %svoid unsafe_arena_set_allocated_%s(%s* value);'
            % (dep, n, s))
      out.p('  %s%s* unsafe_arena_release_%s();' % (dep, s, n))
      out.p('\n private:')
      out.p('  const %s& _internal_%s() const;' % (s, n))
      out.p('  %s* _internal_mutable_%s();' % (s, n))
      out.p('\n public:')
    elif fi.kind == 'string':
      out.p('  %sconst std::string& %s() const;' % (dep, n))
      out.p('  template <typename Arg_ = const std::string&, '
            'typename... Args_>')
      out.p('  %svoid set_%s(Arg_&& arg, Args_... args);' % (dep, n))
      out.p('  %sstd::string* mutable_%s();' % (dep, n))
      out.p('  %s[[nodiscard]] std::string* release_%s();' % (dep, n))
      out.p('  %svoid set_allocated_%s(std::string* value);' % (dep, n))
      out.p('\n private:')
      out.p('  const std::string& _internal_%s() const;' % n)
      out.p('  void _internal_set_%s(const std::string& value);' % n)
      out.p('  std::string* _internal_mutable_%s();' % n)
      out.p('\n public:')
    else:
      v = fi.value_type
      out.p('  %s%s %s() const;' % (dep, v, n))
      out.p('  %svoid set_%s(%s value);' % (dep, n, v))
      out.p('\n private:')
      out.p('  %s _internal_%s() const;' % (v, n))
      out.p('  void _internal_set_%s(%s value);' % (n, v))
      out.p('\n public:')
    out.p('')

  def extension_accessor_decls(self, out, mi):
    c = mi.cls
    ksi = '::orvane::kestrium::internal'
    head = ('  template <typename _ks_TypeTraits, %s::FieldType _field_type,\n'
            '            bool _is_packed>' % ksi)
    ident = ('const %s::ExtensionIdentifier<%s, _ks_TypeTraits,\n'
             '                                       _field_type, _is_packed>& '
             'id' % (ksi, c))
    set_ = '_impl_._extensions_'
    t = 'typename _ks_TypeTraits::'
    defs = [
        ('bool HasExtension(%s) const' % ident,
         'return %s.Has(id.number());' % set_),
        ('void ClearExtension(%s)' % ident,
         '%s.ClearExtension(id.number());' % set_),
        ('int ExtensionSize(%s) const' % ident,
         'return %s.ExtensionSize(id.number());' % set_),
        ('%sConstType GetExtension(\n      %s) const' % (t, ident),
         'return _ks_TypeTraits::Get(id.number(), %s, id.default_value());'
         % set_),
        ('%sMutableType MutableExtension(\n      %s)' % (t, ident),
         'return _ks_TypeTraits::Mutable(id.number(), _field_type, &%s);'
         % set_),
        ('void SetExtension(\n      %s,\n      %sConstType value)'
         % (ident, t),
         '_ks_TypeTraits::Set(id.number(), _field_type, value, &%s);'
         % set_),
        ('void SetAllocatedExtension(\n      %s,\n      %sMutableType value)'
         % (ident, t),
         '_ks_TypeTraits::SetAllocated(id.number(), _field_type, value, '
         '&%s);' % set_),
        ('void UnsafeArenaSetAllocatedExtension(\n      %s,\n'
         '      %sMutableType value)' % (ident, t),
         '_ks_TypeTraits::UnsafeArenaSetAllocated(id.number(), _field_type,'
         '\n                                             value, &%s);' % set_),
        ('[[nodiscard]] %sMutableType ReleaseExtension(\n      %s)'
         % (t, ident),
         'return _ks_TypeTraits::Release(id.number(), _field_type, &%s);'
         % set_),
        ('%sMutableType UnsafeArenaReleaseExtension(\n      %s)' % (t, ident),
         'return _ks_TypeTraits::UnsafeArenaRelease(id.number(), '
         '_field_type,\n                                               &%s);'
         % set_),
        ('%sConstType GetExtension(\n      %s,\n      int index) const'
         % (t, ident),
         'return _ks_TypeTraits::Get(id.number(), %s, index);' % set_),
        ('%sMutableType MutableExtension(\n      %s,\n      int index)'
         % (t, ident),
         'return _ks_TypeTraits::Mutable(id.number(), index, &%s);'
         % set_),
        ('void SetExtension(\n      %s,\n      int index, %sConstType value)'
         % (ident, t),
         '_ks_TypeTraits::Set(id.number(), index, value, &%s);' % set_),
        ('%sMutableType AddExtension(\n      %s)' % (t, ident),
         'return _ks_TypeTraits::Add(id.number(), _field_type, &%s);'
         % set_),
        ('void AddExtension(\n      %s,\n      %sConstType value)'
         % (ident, t),
         '_ks_TypeTraits::Add(id.number(), _field_type, _is_packed, value,'
         '\n                           &%s);' % set_),
        ('const %sRepeatedFieldType& GetRepeatedExtension(\n      %s) const'
         % (t, ident),
         'return _ks_TypeTraits::GetRepeated(id.number(), %s);' % set_),
        ('%sRepeatedFieldType* MutableRepeatedExtension(\n      %s)'
         % (t, ident),
         'return _ks_TypeTraits::MutableRepeated(id.number(), _field_type,'
         '\n                                             _is_packed, &%s);'
         % set_),
    ]
    out.p('  // Extensions, through the identifiers of the extension fields '
          '(see\n  // "orvane/kestrium/extension_set.h").')
    for sig, body in defs:
      attr = ''
      if sig.startswith('[[nodiscard]] '):
        attr, sig = '[[nodiscard]] ', sig[len('[[nodiscard]] '):]
      out.p('%s\n  %sinline %s {\n    %s\n  }' % (head, attr, sig, body))
    out.p('')

  def impl_decl(self, out, mi):
    ksi = '::orvane::kestrium::internal'
    out.p('  struct Impl_ {')
    out.p('    inline explicit constexpr Impl_(%s::ConstantInitialized) '
          'noexcept;' % ksi)
    out.p('    inline explicit Impl_(::orvane::kestrium::Arena* arena);')
    if mi.has_extensions:
      out.p('    %s::ExtensionSet _extensions_;' % ksi)
    if mi.hasbit_words:
      out.p('    %s::HasBits<%d> _has_bits_;' % (ksi, mi.hasbit_words))
    out.p('    %s::CachedSize _cached_size_;' % ksi)
    for fi in mi.storage:
      if fi.repeated:
        out.p('    %s %s;' % (fi.storage_type, fi.member))
    for fi in mi.storage:
      if fi.packed:
        out.p('    %s::CachedSize _%s_cached_byte_size_;' % (ksi, fi.name))
    for fi in mi.storage:
      if not fi.repeated:
        out.p('    %s %s;' % (fi.storage_type, fi.member))
    out.p('  };')

  def extension_decl(self, out, x):
    n = field_name(x)
    if n == 'swap':
      n += '_'
    out.p('static const int k%sFieldNumber = %d;'
          % (underscores_to_camel(x.name, True), x.number))
    out.p('%s extern ::orvane::kestrium::internal::ExtensionIdentifier<\n'
          '    %s, ::orvane::kestrium::internal::MessageTypeTraits<%s>, 11,\n'
          '    false>\n    %s;\n'
          % (self.export, qualified(x.containing_type),
             qualified(x.message_type), n))

  # ---- inline definitions ------------------------------------------------

  def inline_defs(self, out, mi):
    out.p('// %s\n' % mi.m.name)
    for fi in mi.fields:
      self.inline_field(out, mi, fi)

  def inline_field(self, out, mi, fi):
    c = mi.cls
    n = fi.name
    mem = '_impl_.' + fi.member
    full = fi.f.full_name
    out.p('// %s %s %s = %d;' % (km.LABEL_NAMES[fi.f.label],
                                 km.TYPE_NAMES[fi.f.type], fi.f.name,
                                 fi.number))
    if fi.repeated:
      self.inline_repeated(out, mi, fi)
      return
    w, mask = fi.has_word, fi.has_mask
    has = '(_impl_._has_bits_[%d] & %s) != 0' % (w, mask)
    set_has = '_impl_._has_bits_[%d] |= %s;' % (w, mask)
    clr_has = '_impl_._has_bits_[%d] &= ~%s;' % (w, mask)
    out.p('inline bool %s::has_%s() const {\n'
          '  bool value = %s;\n' % (c, n, has) +
          ('  KESTRIUM_DCHECK(!value || %s != nullptr);\n' % mem
           if fi.kind == 'message' else '') +
          '  return value;\n}')
    if fi.kind == 'message':
      s = fi.sub_cpp
      out.p('inline void %s::clear_%s() {\n'
            '  if (%s != nullptr) %s->Clear();\n  %s\n}'
            % (c, n, mem, mem, clr_has))
      out.p('inline const %s& %s::_internal_%s() const {\n'
            '  const %s* p = %s;\n'
            '  return p != nullptr ? *p : %s::default_instance();\n}'
            % (s, c, n, s, mem, s))
      out.p('inline const %s& %s::%s() const {\n'
            '  // @@kestc_insertion_point(field_get:%s)\n'
            '  return _internal_%s();\n}' % (s, c, n, full, n))
      out.p('inline void %s::unsafe_arena_set_allocated_%s(%s* value) {\n'
            '  if (GetArena() == nullptr) delete %s;\n'
            '  %s = value;\n'
            '  if (value != nullptr) {\n    %s\n  } else {\n    %s\n  }\n'
            '  // @@kestc_insertion_point(field_unsafe_arena_set_allocated:%s)'
            '\n}' % (c, n, s, mem, mem, set_has, clr_has, full))
      out.p('inline %s* %s::release_%s() {\n'
            '  %s\n'
            '  %s* released = %s;\n'
            '  %s = nullptr;\n'
            '  if (GetArena() != nullptr && released != nullptr) {\n'
            '    released = ::orvane::kestrium::Arena::Create<%s>(nullptr, '
            '*released);\n'
            '  }\n'
            '  return released;\n}'
            % (s, c, n, clr_has, s, mem, mem, s))
      out.p('inline %s* %s::unsafe_arena_release_%s() {\n'
            '  // @@kestc_insertion_point(field_unsafe_arena_release:%s)\n'
            '  %s\n'
            '  %s* temp = %s;\n'
            '  %s = nullptr;\n'
            '  return temp;\n}' % (s, c, n, full, clr_has, s, mem, mem))
      out.p('inline %s* %s::_internal_mutable_%s() {\n'
            '  if (%s == nullptr) {\n'
            '    %s = ::orvane::kestrium::Arena::Create<%s>(GetArena());\n'
            '  }\n'
            '  return %s;\n}' % (s, c, n, mem, mem, s, mem))
      out.p('inline %s* %s::mutable_%s() {\n'
            '  %s\n'
            '  %s* value = _internal_mutable_%s();\n'
            '  // @@kestc_insertion_point(field_mutable:%s)\n'
            '  return value;\n}' % (s, c, n, set_has, s, n, full))
      out.p('inline void %s::set_allocated_%s(%s* value) {\n'
            '  ::orvane::kestrium::Arena* message_arena = GetArena();\n'
            '  if (message_arena == nullptr) delete %s;\n'
            '  if (value != nullptr) {\n'
            '    ::orvane::kestrium::Arena* submessage_arena = '
            'value->GetArena();\n'
            '    if (message_arena != submessage_arena) {\n'
            '      if (submessage_arena == nullptr) {\n'
            '        // A heap sub-message joins this message\'s arena as it '
            'is: the\n'
            '        // arena deletes it, so the caller\'s pointer stays '
            'valid.\n'
            '        message_arena->Own(value);\n'
            '      } else {\n'
            '        // A sub-message on another arena stays with it; this '
            'message\n'
            '        // keeps a copy.\n'
            '        value = ::orvane::kestrium::Arena::Create<%s>('
            'message_arena, *value);\n'
            '      }\n'
            '    }\n'
            '    %s\n'
            '  } else {\n'
            '    %s\n'
            '  }\n'
            '  %s = value;\n'
            '  // @@kestc_insertion_point(field_set_allocated:%s)\n}'
            % (c, n, s, mem, s, set_has, clr_has, mem, full))
      out.p('')
      return
    if fi.kind == 'string':
      out.p('inline void %s::clear_%s() {\n'
            '  %s.ClearToEmpty();\n  %s\n}' % (c, n, mem, clr_has))
      out.p('inline const std::string& %s::%s() const {\n'
            '  // @@kestc_insertion_point(field_get:%s)\n'
            '  return _internal_%s();\n}' % (c, n, full, n))
      out.p('template <typename Arg_, typename... Args_>\n'
            'inline void %s::set_%s(Arg_&& arg, Args_... args) {\n'
            '  %s\n'
            '  %s.Set(static_cast<Arg_&&>(arg), args..., GetArena());\n'
            '  // @@kestc_insertion_point(field_set:%s)\n}'
            % (c, n, set_has, mem, full))
      out.p('inline std::string* %s::mutable_%s() {\n'
            '  std::string* value = _internal_mutable_%s();\n'
            '  // @@kestc_insertion_point(field_mutable:%s)\n'
            '  return value;\n}' % (c, n, n, full))
      out.p('inline const std::string& %s::_internal_%s() const {\n'
            '  return %s.Get();\n}' % (c, n, mem))
      out.p('inline void %s::_internal_set_%s(const std::string& value) {\n'
            '  %s\n  %s.Set(value, GetArena());\n}' % (c, n, set_has, mem))
      out.p('inline std::string* %s::_internal_mutable_%s() {\n'
            '  %s\n  return %s.Mutable(GetArena());\n}'
            % (c, n, set_has, mem))
      out.p('inline std::string* %s::release_%s() {\n'
            '  // @@kestc_insertion_point(field_release:%s)\n'
            '  if ((_impl_._has_bits_[%d] & %s) == 0) return nullptr;\n'
            '  %s\n'
            '  return %s.Release();\n}'
            % (c, n, full, w, mask, clr_has, mem))
      out.p('inline void %s::set_allocated_%s(std::string* value) {\n'
            '  if (value != nullptr) {\n    %s\n  } else {\n    %s\n  }\n'
            '  %s.SetAllocated(value, GetArena());\n'
            '  // @@kestc_insertion_point(field_set_allocated:%s)\n}'
            % (c, n, set_has, clr_has, mem, full))
      out.p('')
      return
    v = fi.value_type
    if fi.kind == 'enum':
      get = 'static_cast<%s>(%s)' % (v, mem)
      check = '  KESTRIUM_DCHECK(%s_IsValid(value));\n' % fi.enum_cpp
    else:
      get = mem
      check = ''
    out.p('inline void %s::clear_%s() {\n'
          '  %s = %s;\n  %s\n}' % (c, n, mem, fi.default_literal, clr_has))
    out.p('inline %s %s::%s() const {\n'
          '  // @@kestc_insertion_point(field_get:%s)\n'
          '  return _internal_%s();\n}' % (v, c, n, full, n))
    out.p('inline void %s::set_%s(%s value) {\n'
          '  _internal_set_%s(value);\n'
          '  %s\n'
          '  // @@kestc_insertion_point(field_set:%s)\n}'
          % (c, n, v, n, set_has, full))
    out.p('inline %s %s::_internal_%s() const {\n  return %s;\n}'
          % (v, c, n, get))
    out.p('inline void %s::_internal_set_%s(%s value) {\n%s'
          '  %s = value;\n}' % (c, n, v, check, mem))
    out.p('')

  def inline_repeated(self, out, mi, fi):
    c = mi.cls
    n = fi.name
    mem = '_impl_.' + fi.member
    full = fi.f.full_name
    set_has = '_impl_._has_bits_[%d] |= %s;' % (fi.has_word, fi.has_mask)
    clr_has = '_impl_._has_bits_[%d] &= ~%s;' % (fi.has_word, fi.has_mask)
    st = fi.storage_type
    out.p('inline int %s::_internal_%s_size() const {\n'
          '  return _internal_%s().size();\n}' % (c, n, n))
    out.p('inline int %s::%s_size() const {\n'
          '  return _internal_%s_size();\n}' % (c, n, n))
    out.p('inline void %s::clear_%s() {\n'
          '  %s.Clear();\n  %s\n}' % (c, n, mem, clr_has))
    out.p('inline const %s& %s::_internal_%s() const {\n'
          '  return %s;\n}' % (st, c, n, mem))
    out.p('inline %s* %s::_internal_mutable_%s() {\n'
          '  return &%s;\n}' % (st, c, n, mem))
    out.p('inline const %s& %s::%s() const {\n'
          '  // @@kestc_insertion_point(field_list:%s)\n'
          '  return _internal_%s();\n}' % (st, c, n, full, n))
    out.p('inline %s* %s::mutable_%s() {\n'
          '  %s\n'
          '  // @@kestc_insertion_point(field_mutable_list:%s)\n'
          '  return _internal_mutable_%s();\n}'
          % (st, c, n, set_has, full, n))
    if fi.kind == 'message':
      s = fi.sub_cpp
      out.p('inline const %s& %s::%s(int index) const {\n'
            '  // @@kestc_insertion_point(field_get:%s)\n'
            '  return _internal_%s().Get(index);\n}' % (s, c, n, full, n))
      out.p('inline %s* %s::mutable_%s(int index) {\n'
            '  // @@kestc_insertion_point(field_mutable:%s)\n'
            '  return _internal_mutable_%s()->Mutable(index);\n}'
            % (s, c, n, full, n))
      out.p('inline %s* %s::add_%s() {\n'
            '  %s\n'
            '  %s* value = _internal_mutable_%s()->Add();\n'
            '  // @@kestc_insertion_point(field_add:%s)\n'
            '  return value;\n}' % (s, c, n, set_has, s, n, full))
    elif fi.kind == 'string':
      out.p('inline const std::string& %s::%s(int index) const {\n'
            '  // @@kestc_insertion_point(field_get:%s)\n'
            '  return _internal_%s().Get(index);\n}' % (c, n, full, n))
      out.p('inline std::string* %s::mutable_%s(int index) {\n'
            '  // @@kestc_insertion_point(field_mutable:%s)\n'
            '  return _internal_mutable_%s()->Mutable(index);\n}'
            % (c, n, full, n))
      out.p('template <typename Arg_, typename... Args_>\n'
            'inline void %s::set_%s(int index, Arg_&& value, '
            'Args_... args) {\n'
            '  _internal_mutable_%s()->Mutable(index)->assign(\n'
            '      static_cast<Arg_&&>(value), args...);\n'
            '  // @@kestc_insertion_point(field_set:%s)\n}'
            % (c, n, n, full))
      out.p('inline std::string* %s::add_%s() {\n'
            '  %s\n'
            '  std::string* value = _internal_mutable_%s()->Add();\n'
            '  // @@kestc_insertion_point(field_add_mutable:%s)\n'
            '  return value;\n}' % (c, n, set_has, n, full))
      out.p('template <typename Arg_, typename... Args_>\n'
            'inline void %s::add_%s(Arg_&& value, Args_... args) {\n'
            '  %s\n'
            '  _internal_mutable_%s()->Add()->assign(static_cast<Arg_&&>'
            '(value),\n'
            '                                   args...);\n'
            '  // @@kestc_insertion_point(field_add:%s)\n}'
            % (c, n, set_has, n, full))
    else:
      v = fi.value_type
      conv = ('static_cast<%s>(%%s)' % v) if fi.kind == 'enum' else '%s'
      check = ('  KESTRIUM_DCHECK(%s_IsValid(value));\n' % fi.enum_cpp
               if fi.kind == 'enum' else '')
      out.p('inline %s %s::%s(int index) const {\n'
            '  // @@kestc_insertion_point(field_get:%s)\n'
            '  return %s;\n}'
            % (v, c, n, full, conv % ('_internal_%s().Get(index)' % n)))
      out.p('inline void %s::set_%s(int index, %s value) {\n%s'
            '  _internal_mutable_%s()->Set(index, value);\n'
            '  // @@kestc_insertion_point(field_set:%s)\n}'
            % (c, n, v, check, n, full))
      out.p('inline void %s::add_%s(%s value) {\n%s'
            '  %s\n'
            '  _internal_mutable_%s()->Add(value);\n'
            '  // @@kestc_insertion_point(field_add:%s)\n}'
            % (c, n, v, check, set_has, n, full))
    out.p('')

  # ======================================================================
  # Source

  def table_args(self, mi):
    """TcParseTable template arguments: fast log2, entries, aux, names,
    lookup words."""
    blocks = self.lookup_blocks(mi)
    lookup_size = 2 + sum(3 + 2 * len(b[1]) for b in blocks)
    return (0, len(mi.fields), len(self.aux_entries(mi)), 0, lookup_size)

  def lookup_blocks(self, mi):
    """[(first number, [(skip bits, first entry index)])] for numbers above
    32."""
    blocks = []
    last_start = None
    for idx, fi in enumerate(mi.by_number):
      num = fi.number
      if num <= 32:
        continue
      if last_start is not None and num <= last_start:
        raise WriterError('%s: field numbers out of order' % mi.m.full_name)
      if not blocks or num - last_start > 96:
        blocks.append((num, []))
      fnum, groups = blocks[-1]
      g = (num - fnum) // 16
      while len(groups) <= g:
        groups.append([0xFFFF, idx])
      groups[g][0] &= ~(1 << ((num - fnum) % 16)) & 0xFFFF
      last_start = num - ((num - fnum) % 16)
    return blocks

  def skipmap(self, mi):
    skip = 0xFFFFFFFF
    for fi in mi.by_number:
      if fi.number <= 32:
        skip &= ~(1 << (fi.number - 1))
    return skip

  def aux_entries(self, mi):
    """(field info, kind) per aux entry, in table order; fills aux_idx."""
    entries = []
    for fi in mi.by_number:
      fi.aux_idx = 0
      if fi.kind == 'enum':
        fi.aux_idx = len(entries)
        entries.append((fi, 'enum'))
      elif fi.kind == 'message':
        fi.aux_idx = len(entries)
        entries.append((fi, 'default'))
    return entries

  def source(self):
    out = Out()
    self.preamble(out)
    out.p('#include "%s.ks.h"\n' % self.base)
    out.p('#include <algorithm>\n#include <cstring>\n#include <string>\n'
          '#include <vector>\n')
    out.p('#include "absl/strings/str_cat.h"\n'
          '#include "absl/strings/str_join.h"\n'
          '#include "absl/strings/str_split.h"\n'
          '#include "orvane/kestrium/io/coded_stream.h"\n'
          '#include "orvane/kestrium/generated_message_tctable_impl.h"')
    out.p('#include "orvane/kestrium/extension_set.h"')
    out.p('#include "orvane/kestrium/generated_message_util.h"\n'
          '#include "orvane/kestrium/wire_format_lite.h"\n'
          '#include "orvane/kestrium/descriptor.h"\n'
          '#include "orvane/kestrium/generated_message_reflection.h"\n'
          '#include "orvane/kestrium/unknown_field_set.h"\n'
          '#include "orvane/kestrium/stubs/logging.h"')
    out.p('// @@kestc_insertion_point(includes)\n')
    out.p('// Must be included last.\n'
          '#include "orvane/kestrium/port_def.inc"')
    out.p('KESTRIUM_PRAGMA_INIT_SEG\n'
          'namespace _ks = ::orvane::kestrium;\n'
          'namespace _ksi = ::orvane::kestrium::internal;\n'
          'namespace _fl = ::orvane::kestrium::internal::field_layout;')
    self.open_ns(out)
    out.p('')
    for mi in self.messages:
      self.default_instance(out, mi)
    self.close_ns(out)
    self.reflection_tables(out)
    self.open_ns(out)
    for e in self.enums:
      self.enum_defs(out, e)
    out.p('#if defined(__clang__)\n#pragma clang diagnostic push\n'
          '#pragma clang diagnostic ignored "-Wuninitialized"\n'
          '#endif  // __clang__')
    uses_errors = any(
        fi.kind == 'message' and fi.sub.needs_init_check
        for mi in self.messages if mi.needs_check for fi in mi.fields)
    uses_space = any(fi.kind == 'message' for mi in self.messages
                     for fi in mi.fields)
    out.p('namespace {\n')
    if uses_errors:
      out.p('// Appends the missing required fields of `msg` (a set '
          'submessage) to\n'
          '// `errors`, each path prefixed with `prefix`.\n'
          'void AppendSubmessageErrors(const ::_ks::MessageLite& msg,\n'
          '                            const std::string& prefix,\n'
          '                            std::vector<std::string>* errors) {\n'
          '  if (msg.IsInitialized()) return;\n'
          '  for (absl::string_view path :\n'
          '       absl::StrSplit(msg.InitializationErrorString(), ", ",\n'
          '                      absl::SkipEmpty())) {\n'
          '    errors->push_back(absl::StrCat(prefix, path));\n'
          '  }\n}\n')
    if uses_space:
      out.p('// The space `msg` (a full message) uses, itself included.\n'
            '::size_t SubmessageSpaceUsed(const ::_ks::MessageLite& msg) {\n'
            '  return msg.GetClassData()->full().descriptor_methods->'
            'space_used_long(\n      msg);\n}\n')
    out.p('// The debug form of messages whose text format is not '
          'available.\n'
          'std::string AddressDebugString(const ::_ks::MessageLite& msg) {\n'
          '  return absl::StrCat(msg.GetTypeName(), " at 0x",\n'
          '                      absl::Hex(reinterpret_cast<uintptr_t>'
          '(&msg)));\n}\n')
    out.p('}  // namespace\n')
    for mi in self.messages:
      out.p(HRULE_THICK + '\n')
      self.message_defs(out, mi)
    for x in self.extensions:
      self.extension_def(out, x)
    out.p('// @@kestc_insertion_point(namespace_scope)')
    self.close_ns(out)
    self.extension_registration(out)
    self.file_registration(out)
    out.p('// @@kestc_insertion_point(global_scope)')
    out.p('#if defined(__clang__)\n#pragma clang diagnostic pop\n'
          '#endif  // __clang__')
    out.p('#include "orvane/kestrium/port_undef.inc"')
    return out.text()

  def default_instance(self, out, mi):
    c = mi.cls
    if mi.zero_fields:
      out.p('inline constexpr %s::%s(::_ksi::ConstantInitialized)\n'
            '    : ::_ksi::ZeroFieldsBase() {}' % (c, c))
      self.default_instance_struct(out, mi)
      return
    out.p('inline constexpr %s::Impl_::Impl_(\n'
          '    ::_ksi::ConstantInitialized) noexcept' % c)
    inits = []
    if mi.has_extensions:
      inits.append('_extensions_{}')
    if mi.hasbit_words:
      inits.append('_has_bits_{}')
    inits.append('_cached_size_{0}')
    for fi in mi.storage:
      if fi.repeated:
        inits.append('%s{}' % fi.member)
    for fi in mi.storage:
      if fi.packed:
        inits.append('_%s_cached_byte_size_{0}' % fi.name)
    for fi in mi.storage:
      if fi.repeated:
        continue
      if fi.kind == 'string':
        inits.append('%s(\n          &::_ksi::fixed_address_empty_string,\n'
                     '          ::_ksi::ConstantInitialized())' % fi.member)
      elif fi.kind == 'message':
        inits.append('%s{nullptr}' % fi.member)
      else:
        inits.append('%s{%s}' % (fi.member, fi.default_literal))
    out.p('    : ' + ',\n      '.join(inits) + ' {}\n')
    out.p('inline constexpr %s::%s(::_ksi::ConstantInitialized)\n'
          '    : _impl_(::_ksi::ConstantInitialized()) {}' % (c, c))
    self.default_instance_struct(out, mi)

  def default_instance_struct(self, out, mi):
    c = mi.cls
    out.p('struct %sDefaultTypeInternal {\n'
          '  constexpr %sDefaultTypeInternal()\n'
          '      : _instance(::_ksi::ConstantInitialized{}) {}\n'
          '  ~%sDefaultTypeInternal() {}\n'
          '  union {\n    %s _instance;\n  };\n};\n' % (c, c, c, c))
    out.p('KESTRIUM_CONSTINIT %sDefaultTypeInternal %s;\n'
          % (c, mi.default_instance))

  def reflection_tables(self, out):
    """The offsets table, migration schemas, default instances, serialized
    descriptor and descriptor table of the file."""
    ident = self.id
    out.p('static const ::_ks::EnumDescriptor* file_level_enum_descriptors_%s[%d];'
          % (ident, max(len(self.enum_order), 1)))
    out.p('const ::uint32_t TableStruct_%s::offsets[] = {' % ident)
    positions = []
    pos = 0
    for mi in self.schema_order:
      positions.append(pos)
      q = mi.qcls
      flags = []
      words = []
      if mi.hasbit_words:
        flags.append('::_ksi::kHasHasbits')
        words.append('KESTRIUM_FIELD_OFFSET(%s, _impl_._has_bits_),' % q)
      if mi.has_extensions:
        flags.append('::_ksi::kHasExtensions')
        words.append('KESTRIUM_FIELD_OFFSET(%s, _impl_._extensions_),' % q)
      if mi.hasbit_words:
        flags.append('::_ksi::kHasHasbitIndices')
        # After the flags word, the words above, this one and the field
        # offsets.
        words.append('%d,  // has-bit indices, from the entry\'s start'
                     % (1 + len(words) + 1 + len(mi.fields)))
      out.p('    // %s' % mi.m.full_name)
      out.p('    %s,' % (' | '.join(flags) if flags else '0u'))
      for w in words:
        out.p('    ' + w)
      for fi in mi.fields:
        out.p('    KESTRIUM_FIELD_OFFSET(%s, _impl_.%s),' % (q, fi.member))
      entry = 1 + len(words) + len(mi.fields)
      if mi.hasbit_words:
        out.p('    ' + ' '.join(
            ('%d,' % fi.hasbit) if fi.hasbit >= 0 else '~0u,'
            for fi in mi.fields))
        entry += len(mi.fields)
      pos += entry
    out.p('};\n')
    out.p('static const ::_ksi::MigrationSchema schemas[] = {')
    for mi, p in zip(self.schema_order, positions):
      out.p('    {%d, sizeof(%s)},' % (p, mi.qcls))
    out.p('};')
    out.p('static const ::_ks::Message* const file_default_instances[] = {')
    for mi in self.schema_order:
      ns = namespace_of(self.f)
      out.p('    &%s%s._instance,' % ('::%s::' % ns if ns else '::',
                                      mi.default_instance))
    out.p('};\n')
    self.serialized_descriptor(out)
    deps = [d for d in self.f.imports]
    if deps:
      out.p('static const ::_ksi::DescriptorTable* const %s_deps[%d] = {'
            % (self.table, len(deps)))
      for d in deps:
        out.p('    &::descriptor_table_%s,' % identifier_form(d.name))
      out.p('};')
    out.p('static ::absl::once_flag %s_once;' % self.table)
    out.p('KESTRIUM_CONSTINIT const ::_ksi::DescriptorTable %s = {\n'
          '    false,\n'
          '    %d,\n'
          '    descriptor_table_kestdef_%s,\n'
          '    "%s",\n'
          '    &%s_once,\n'
          '    %s,\n'
          '    %d,\n'
          '    %d,\n'
          '    schemas,\n'
          '    file_default_instances,\n'
          '    TableStruct_%s::offsets,\n'
          '    %s,\n'
          '    nullptr,  // no services\n'
          '};\n'
          % (self.table, len(self.serialized), ident, self.f.name,
             self.table, ('%s_deps' % self.table) if deps else 'nullptr',
             len(deps), len(self.schema_order), ident,
             ('file_level_enum_descriptors_%s' % ident)
             if self.enum_order else 'nullptr'))

  def file_registration(self, out):
    """The static initializer that adds the file to the generated pool and
    factory."""
    out.p('// Adds %s to the generated pool and the generated factory\n'
          '// when the library is loaded (its imports first).\n'
          'namespace {\n'
          'const bool kFileAdded = (::_ksi::AddDescriptors(&%s), true);\n'
          '}  // namespace\n' % (self.f.name, self.table))

  def serialized_descriptor(self, out):
    data = self.serialized
    out.p('// The serialized FileDescriptorKest of %s: %d bytes and a '
          'terminating\n// zero.' % (self.f.name, len(data)))
    out.p('extern "C" const char descriptor_table_kestdef_%s[%d] ='
          % (self.id, len(data) + 1))
    chunk = 40
    for i in range(0, len(data), chunk):
      piece = ''.join(_c_char(b) for b in data[i:i + chunk])
      out.p('    "%s"' % piece + (';' if i + chunk >= len(data) else ''))
    if not data:
      out.p('    "";')
    out.p('')

  # ---- enums -------------------------------------------------------------

  def enum_defs(self, out, e):
    cls = class_name(e)
    values = sorted(set(v.number for v in e.values))
    data = generate_enum_data(values)
    out.p('KESTRIUM_CONSTINIT const ::uint32_t %s_internal_data_[] = {'
          % cls)
    out.p('    ' + ', '.join('%du' % w for w in data) + '};')
    if enum_range(e) is None:
      out.p('bool %s_IsValid(int value) {\n'
            '  return ::_ksi::ValidateEnum(value, %s_internal_data_);\n}'
            % (cls, cls))
    out.p('const ::_ks::EnumDescriptor* %s_descriptor() {\n'
          '  ::_ksi::AssignDescriptors(&%s);\n'
          '  return file_level_enum_descriptors_%s[%d];\n}'
          % (cls, self.table, self.id, self.enum_index[id(e)]))
    # Names sorted by number for _Name; by name for _Parse.
    by_number = []
    seen = set()
    for v in sorted(e.values, key=lambda v: v.number):
      if v.number not in seen:
        seen.add(v.number)
        by_number.append(v)
    out.p('namespace {')
    out.p('// (number, index into the names) of %s, by number.' % e.full_name)
    out.p('constexpr struct {\n  int number;\n  int name;\n} k%sByNumber[] = {'
          % cls)
    index_of = {v.name: i for i, v in enumerate(e.values)}
    for v in by_number:
      out.p('    {%s, %d},' % (_int_literal(v.number), index_of[v.name]))
    out.p('};')
    out.p('// The names of %s, in declaration order, and their numbers.'
          % e.full_name)
    out.p('constexpr struct {\n  ::absl::string_view name;\n  int number;\n'
          '} k%sNames[] = {' % cls)
    for v in e.values:
      out.p('    {"%s", %s},' % (v.name, _int_literal(v.number)))
    out.p('};')
    out.p('}  // namespace\n')
    out.p('const std::string& %s_Name(%s value) {' % (cls, cls))
    out.p('  // Built once and kept for the life of the process.\n'
          '  static const std::string* const kStrings = [] {\n'
          '    auto* strings = new std::string[%d];\n'
          '    for (int i = 0; i < %d; ++i) {\n'
          '      strings[i] = std::string(k%sNames[i].name);\n'
          '    }\n'
          '    return strings;\n'
          '  }();' % (len(e.values), len(e.values), cls))
    out.p('  const auto* begin = std::begin(k%sByNumber);\n'
          '  const auto* end = std::end(k%sByNumber);\n'
          '  const auto* it = std::lower_bound(\n'
          '      begin, end, static_cast<int>(value),\n'
          '      [](const auto& entry, int n) { return entry.number < n; });\n'
          '  if (it == end || it->number != static_cast<int>(value)) {\n'
          '    return ::_ksi::GetEmptyString();\n'
          '  }\n'
          '  return kStrings[it->name];\n}' % (cls, cls))
    out.p('bool %s_Parse(::absl::string_view name, %s* value) {\n'
          '  for (const auto& entry : k%sNames) {\n'
          '    if (entry.name == name) {\n'
          '      *value = static_cast<%s>(entry.number);\n'
          '      return true;\n'
          '    }\n'
          '  }\n'
          '  return false;\n}\n' % (cls, cls, cls, cls))

  # ---- messages ----------------------------------------------------------

  def message_defs(self, out, mi):
    c = mi.cls
    m = mi.m
    if mi.zero_fields:
      # Clearing, sizes, serializing, merging and swapping come from the
      # zero-fields base.
      out.p('%s::%s(::_ks::Arena* arena)\n'
            '    : ::_ksi::ZeroFieldsBase(arena) {\n'
            '  // @@kestc_insertion_point(arena_constructor:%s)\n}'
            % (c, c, m.full_name))
      out.p('%s::%s(::_ks::Arena* arena, const %s& from) : %s(arena) {\n'
            '  MergeImpl(*this, from);\n'
            '  // @@kestc_insertion_point(copy_constructor:%s)\n}'
            % (c, c, c, c, m.full_name))
      out.p('%s::~%s() {\n'
            '  // @@kestc_insertion_point(destructor:%s)\n}\n'
            % (c, c, m.full_name))
      self.class_data(out, mi)
      self.parse_table(out, mi)
      return
    out.p('class %s::_Internal {\n public:' % c)
    if mi.hasbit_words:
      out.p('  static constexpr ::int32_t kHasBitsOffset =\n'
            '      8 * KESTRIUM_FIELD_OFFSET(%s, _impl_._has_bits_);' % c)
    out.p('};\n')
    self.constructors(out, mi)
    self.class_data(out, mi)
    self.parse_table(out, mi)
    self.clear(out, mi)
    self.serialize(out, mi)
    self.byte_size(out, mi)
    self.merge(out, mi)
    if mi.needs_check:
      self.is_initialized(out, mi)
    self.swap(out, mi)

  def constructors(self, out, mi):
    c = mi.cls
    out.p('inline %s::Impl_::Impl_(::_ks::Arena* arena)' % c)
    inits = []
    if mi.has_extensions:
      inits.append('_extensions_{arena}')
    if mi.hasbit_words:
      inits.append('_has_bits_{}')
    inits.append('_cached_size_{0}')
    for fi in mi.storage:
      if fi.repeated:
        inits.append('%s{arena}' % fi.member)
    for fi in mi.storage:
      if fi.packed:
        inits.append('_%s_cached_byte_size_{0}' % fi.name)
    for fi in mi.storage:
      if fi.repeated:
        continue
      if fi.kind == 'string':
        inits.append('%s(arena)' % fi.member)
      elif fi.kind == 'message':
        inits.append('%s{nullptr}' % fi.member)
      else:
        inits.append('%s{%s}' % (fi.member, fi.default_literal))
    out.p('    : ' + ',\n      '.join(inits) + ' {')
    if not any(fi.repeated or fi.kind == 'string' for fi in mi.fields) and \
        not mi.has_extensions:
      out.p('  (void)arena;')
    out.p('}\n')
    out.p('%s::%s(::_ks::Arena* arena)\n'
          '    : ::_ks::Message(arena), _impl_(arena) {\n'
          '  // @@kestc_insertion_point(arena_constructor:%s)\n}'
          % (c, c, mi.m.full_name))
    out.p('%s::%s(::_ks::Arena* arena, const %s& from) : %s(arena) {\n'
          '  MergeImpl(*this, from);\n'
          '  // @@kestc_insertion_point(copy_constructor:%s)\n}'
          % (c, c, c, c, mi.m.full_name))
    out.p('%s::~%s() {\n'
          '  // @@kestc_insertion_point(destructor:%s)\n'
          '  SharedDtor();\n}' % (c, c, mi.m.full_name))
    out.p('inline void %s::SharedDtor() {\n'
          '  _internal_metadata_.Delete<::_ks::UnknownFieldSet>();\n'
          '  KESTRIUM_DCHECK(GetArena() == nullptr);' % c)
    for fi in mi.storage:
      if fi.repeated:
        continue
      if fi.kind == 'string':
        out.p('  _impl_.%s.Destroy();' % fi.member)
      elif fi.kind == 'message':
        out.p('  delete _impl_.%s;' % fi.member)
    out.p('}\n')

  def class_data(self, out, mi):
    c = mi.cls
    out.p('namespace {')
    out.p('std::string %sInitializationErrorString(\n'
          '    const ::_ks::MessageLite& base) {' % c)
    if not mi.needs_check:
      out.p('  (void)base;\n  return std::string();\n}')
    else:
      required = [fi for fi in mi.fields if fi.f.is_required]
      subs = [fi for fi in mi.fields
              if fi.kind == 'message' and fi.sub.needs_init_check]
      if not required and not subs:
        # Only extensions can be missing fields; their names need the
        # descriptors of the extensions.
        out.p('  (void)base;\n  return std::string();\n}')
        required = None
      else:
        out.p('  const %s& msg = static_cast<const %s&>(base);\n'
              '  std::vector<std::string> errors;' % (c, c))
    if mi.needs_check and required is not None:
      for fi in mi.fields:
        if fi.f.is_required:
          out.p('  if (!msg.has_%s()) errors.push_back("%s");'
                % (fi.name, fi.f.name))
      for fi in mi.fields:
        if fi.kind != 'message' or not fi.sub.needs_init_check:
          continue
        if fi.repeated:
          out.p('  for (int i = 0; i < msg.%s_size(); ++i) {\n'
                '    AppendSubmessageErrors(msg.%s(i), absl::StrCat("%s[", i, '
                '"]."),\n'
                '                           &errors);\n  }'
                % (fi.name, fi.name, fi.f.name))
        else:
          out.p('  if (msg.has_%s()) {\n'
                '    AppendSubmessageErrors(msg.%s(), "%s.", &errors);\n  }'
                % (fi.name, fi.name, fi.f.name))
      out.p('  return absl::StrJoin(errors, ", ");\n}')
    out.p('::size_t %sSpaceUsedLong(const ::_ks::MessageLite& base) {\n'
          '  const %s& msg = static_cast<const %s&>(base);\n'
          '  ::size_t total = sizeof(%s) +\n'
          '                   msg.unknown_fields().SpaceUsedExcludingSelfLong();'
          % (c, c, c, c))
    for fi in mi.fields:
      if fi.repeated:
        if fi.kind in ('message', 'string'):
          out.p('  for (const auto& element : msg.%s()) {' % fi.name)
          if fi.kind == 'message':
            out.p('    total += SubmessageSpaceUsed(element);')
          else:
            out.p('    total += sizeof(std::string) +\n'
                  '             ::_ksi::StringSpaceUsedExcludingSelfLong('
                  'element);')
          out.p('  }\n  total += static_cast<::size_t>(msg.%s().Capacity()) '
                '* sizeof(void*);' % fi.name)
        else:
          out.p('  total += msg.%s().SpaceUsedExcludingSelfLong();' % fi.name)
      elif fi.kind == 'string':
        out.p('  total += ::_ksi::StringSpaceUsedExcludingSelfLong(msg.%s());'
              % fi.name)
      elif fi.kind == 'message':
        out.p('  if (msg.has_%s()) total += SubmessageSpaceUsed(msg.%s());'
              % (fi.name, fi.name))
    out.p('  return total;\n}')
    out.p('constexpr ::_ksi::DescriptorMethods k%sDescriptorMethods = {\n'
          '    [](const ::_ksi::ClassData*) -> ::absl::string_view {\n'
          '      return "%s";\n'
          '    },\n'
          '    &%sInitializationErrorString,\n'
          '    [](const ::_ks::MessageLite& msg) {\n'
          '      return msg.GetClassData()->tc_table;\n'
          '    },\n'
          '    &%sSpaceUsedLong,\n'
          '    &AddressDebugString,\n};' % (c, mi.m.full_name, c, c))
    out.p('}  // namespace\n')
    check = ('&%s::IsInitializedImpl' % c) if mi.needs_check else 'nullptr'
    out.p('constexpr ::_ksi::ClassDataFull %s::InternalGenerateClassData_() {\n'
          '  return ::_ksi::ClassDataFull(\n'
          '      ::_ksi::ClassData(\n'
          '          &%s._instance,\n'
          '          &_table_.header,\n'
          '          nullptr,  // no arena destructor\n'
          '          %s,  // the required-field check\n'
          '          &%s::MergeImpl,\n'
          '          ::_ksi::MessageCreator(\n'
          '              &::_ksi::MessageCreator::NewInstance<%s>, sizeof(%s),\n'
          '              alignof(%s)),\n'
          '          KESTRIUM_FIELD_OFFSET(%s, %s),\n'
          '          false),\n'
          '      &k%sDescriptorMethods,\n'
          '      &%s);\n}'
          % (c, mi.default_instance, check, c, c, c, c, c,
             '_cached_size_' if mi.zero_fields else '_impl_._cached_size_',
             c, self.table))
    out.p('KESTRIUM_CONSTINIT const ::_ksi::ClassDataFull %s =\n'
          '    %s::InternalGenerateClassData_();' % (mi.class_data, c))
    out.p('const ::_ksi::ClassData* %s::GetClassData() const {\n'
          '  return &%s;\n}' % (c, mi.class_data))
    out.p('::_ks::Metadata %s::GetMetadata() const {\n'
          '  return ::_ks::Message::GetMetadata();\n}\n' % c)

  def parse_table(self, out, mi):
    c = mi.cls
    aux = self.aux_entries(mi)
    args = self.table_args(mi)
    blocks = self.lookup_blocks(mi)
    max_number = mi.by_number[-1].number if mi.by_number else 0
    has_bits = ('KESTRIUM_FIELD_OFFSET(%s, _impl_._has_bits_)' % c
                if mi.hasbit_words else '0')
    ext = ('KESTRIUM_FIELD_OFFSET(%s, _impl_._extensions_)' % c
           if mi.has_extensions else '0')
    out.p('KESTRIUM_CONSTINIT const ::_ksi::TcParseTable<%s>\n'
          '    %s::_table_ = {' % (', '.join(str(a) for a in args), c))
    out.p('  {\n'
          '    %s,  // has-bits offset\n'
          '    %s,  // extension offset\n'
          '    %d, 0,  // max field number, fast index mask\n'
          '    offsetof(decltype(_table_), field_lookup_table),\n'
          '    %du,  // skip map\n'
          '    offsetof(decltype(_table_), field_entries),\n'
          '    %d,  // field entries\n'
          '    %d,  // aux entries\n'
          '    offsetof(decltype(_table_), aux_entries),\n'
          '    &%s,\n'
          '    nullptr,  // post-loop handler\n'
          '    ::_ksi::TcParser::GenericFallback,\n'
          '  },' % (has_bits, ext, max_number, self.skipmap(mi),
                    len(mi.fields), len(aux), mi.class_data))
    out.p('  // Every field is parsed by the mini parser.')
    out.p('  {{::_ksi::TcParser::MiniParse, {}}},')
    words = []
    for fnum, groups in blocks:
      words.append('    %d, %d, %d,  // block of %d' %
                   (fnum & 0xFFFF, fnum >> 16, len(groups), fnum))
      for skip, idx in groups:
        words.append('    %d, %d,' % (skip, idx))
    words.append('    65535, 65535,  // end')
    out.p('  {\n' + '\n'.join(words) + '\n  },')
    out.p('  {')
    if not mi.fields:
      out.p('    {0, 0, 0, 0},')
    for fi in mi.by_number:
      has = ('_Internal::kHasBitsOffset + %d' % fi.hasbit
             if fi.hasbit >= 0 else '-1')
      out.p('    // %s\n'
            '    {KESTRIUM_FIELD_OFFSET(%s, _impl_.%s), %s, %d,\n'
            '     (%s)},' % (fi.f.name, c, fi.member, has, fi.aux_idx,
                             fi.type_card_text()))
    out.p('  },')
    out.p('  {')
    if not aux:
      out.p('    {},')
    for fi, kind in aux:
      if kind == 'default':
        ns = namespace_of(fi.sub.file)
        di = '::%s::_%s_default_instance_' % (ns, class_name(fi.sub)) \
            if ns else '::_%s_default_instance_' % class_name(fi.sub)
        if fi.sub.file is self.f:
          out.p('    {::_ksi::FieldAuxDefaultMessage{},\n     &%s._instance},'
                % di)
        else:
          # Another file's default instance type is incomplete here; its
          # instance is the union at the start of the object.
          out.p('    {::_ksi::FieldAuxDefaultMessage{},\n     &%s},' % di)
      else:
        rng = enum_range(fi.enum)
        if rng is not None:
          out.p('    {%s, %s},' % (_int_literal(rng[0]), _int_literal(rng[1])))
        else:
          out.p('    {::_ksi::FieldAuxEnumData{}, %s_internal_data_},'
                % fi.enum_cpp)
    out.p('  },')
    out.p('  {0},  // no field names\n};\n')

  def clear(self, out, mi):
    c = mi.cls
    out.p('void %s::Clear() {\n'
          '// @@kestc_insertion_point(message_clear_start:%s)'
          % (c, mi.m.full_name))
    if mi.has_extensions:
      out.p('  _impl_._extensions_.Clear();')
    for fi in mi.storage:
      if fi.repeated:
        out.p('  _impl_.%s.Clear();' % fi.member)
    if mi.hasbit_words:
      out.p('  ::uint32_t cached_has_bits = 0;')
    word = None
    scalars = []
    for fi in mi.storage:
      if fi.repeated:
        continue
      if fi.kind in ('string', 'message'):
        if fi.has_word != word:
          word = fi.has_word
          out.p('  cached_has_bits = _impl_._has_bits_[%d];' % word)
        if fi.kind == 'string':
          out.p('  if ((cached_has_bits & %s) != 0) {\n'
                '    _impl_.%s.ClearNonDefaultToEmpty();\n  }'
                % (fi.has_mask, fi.member))
        else:
          out.p('  if ((cached_has_bits & %s) != 0) {\n'
                '    KESTRIUM_DCHECK(_impl_.%s != nullptr);\n'
                '    _impl_.%s->Clear();\n  }'
                % (fi.has_mask, fi.member, fi.member))
      else:
        scalars.append(fi)
    zero = [fi for fi in scalars if fi.default_literal_is_zero]
    other = [fi for fi in scalars if not fi.default_literal_is_zero]
    if len(zero) > 1:
      first, last = zero[0].member, zero[-1].member
      out.p('  ::memset(&_impl_.%s, 0,\n'
            '           static_cast<::size_t>(\n'
            '               reinterpret_cast<char*>(&_impl_.%s) -\n'
            '               reinterpret_cast<char*>(&_impl_.%s)) +\n'
            '               sizeof(_impl_.%s));' % (first, last, first, last))
    elif zero:
      out.p('  _impl_.%s = %s;' % (zero[0].member, zero[0].default_literal))
    for fi in other:
      out.p('  _impl_.%s = %s;' % (fi.member, fi.default_literal))
    if mi.hasbit_words:
      out.p('  (void)cached_has_bits;')
      out.p('  _impl_._has_bits_.Clear();')
    out.p('  _internal_metadata_.Clear<::_ks::UnknownFieldSet>();\n}\n')

  def serialize(self, out, mi):
    c = mi.cls
    out.p('::uint8_t* %s::_InternalSerialize(\n'
          '    ::uint8_t* target,\n'
          '    ::_ks::io::EpsCopyOutputStream* stream) const {\n'
          '  // @@kestc_insertion_point(serialize_to_array_start:%s)'
          % (c, mi.m.full_name))
    if mi.hasbit_words:
      out.p('  ::uint32_t cached_has_bits = _impl_._has_bits_[0];\n'
            '  (void)cached_has_bits;')
    ranges = sorted((r.start, r.end) for r in mi.m.extension_ranges) \
        if mi.has_extensions else []
    items = [('field', fi.number, fi) for fi in mi.by_number] + \
        [('range', s, (s, e)) for s, e in ranges]
    items.sort(key=lambda x: (x[1], 0 if x[0] == 'range' else 1))
    word = 0
    for kind, _, item in items:
      if kind == 'range':
        out.p('  target = _impl_._extensions_._InternalSerialize(\n'
              '      &default_instance(), %d, %d, target, stream);'
              % (item[0], item[1]))
        continue
      fi = item
      if fi.hasbit >= 0 and not fi.repeated and fi.has_word != word:
        word = fi.has_word
        out.p('  cached_has_bits = _impl_._has_bits_[%d];' % word)
      self.serialize_field(out, fi)
    out.p('  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.'
          'have_unknown_fields())) {\n'
          '    target = unknown_fields().InternalSerialize(target, stream);\n'
          '  }\n'
          '  // @@kestc_insertion_point(serialize_to_array_end:%s)\n'
          '  return target;\n}\n' % mi.m.full_name)

  def serialize_field(self, out, fi):
    n = fi.name
    num = fi.number
    out.p('  // %s' % fi.f.name)
    wfl = '::_ksi::WireFormatLite'
    if fi.repeated:
      # Range loops read the element array once; indexed Get(i) would
      # reload it after every element's (opaque) serializer call.
      if fi.kind == 'message':
        out.p('  for (const auto& element : _internal_%s()) {\n'
              '    target = %s::InternalWriteMessage(\n'
              '        %d, element, element.GetCachedSize(), target, '
              'stream);\n  }' % (n, wfl, num))
      elif fi.kind == 'string':
        out.p('  for (const std::string& s : _internal_%s()) {\n'
              '    target = stream->Write%s(%d, s, target);\n  }'
              % (n, fi.wfl, num))
      elif fi.packed:
        out.p('  {\n'
              '    const int byte_size = _impl_._%s_cached_byte_size_.Get();\n'
              '    if (byte_size > 0) {\n'
              '      target = stream->EnsureSpace(target);\n'
              '      target = %s::WriteTagToArray(\n'
              '          %d, %s::kLengthDelimited, target);\n'
              '      target = ::_ks::io::CodedOutputStream::'
              'WriteVarint32ToArray(\n'
              '          static_cast<::uint32_t>(byte_size), target);\n'
              '      for (const auto value : _internal_%s()) {\n'
              '        target = stream->EnsureSpace(target);\n'
              '        target = %s::Write%sNoTagToArray(value, target);\n'
              '      }\n'
              '    }\n'
              '  }' % (n, wfl, num, wfl, n, wfl, fi.wfl))
      else:
        out.p('  for (const auto value : _internal_%s()) {\n'
              '    target = stream->EnsureSpace(target);\n'
              '    target = %s::Write%sToArray(%d, value, target);\n  }'
              % (n, wfl, fi.wfl, num))
      return
    out.p('  if ((cached_has_bits & %s) != 0) {' % fi.has_mask)
    if fi.kind == 'message':
      out.p('    target = %s::InternalWriteMessage(\n'
            '        %d, *_impl_.%s, _impl_.%s->GetCachedSize(), target,\n'
            '        stream);' % (wfl, num, fi.member, fi.member))
    elif fi.kind == 'string':
      out.p('    const std::string& s = _internal_%s();\n'
            '    target = stream->Write%sMaybeAliased(%d, s, target);'
            % (n, fi.wfl, num))
    else:
      out.p('    target = stream->EnsureSpace(target);\n'
            '    target = %s::Write%sToArray(\n'
            '        %d, _internal_%s(), target);' % (wfl, fi.wfl, num, n))
    out.p('  }')

  def byte_size(self, out, mi):
    c = mi.cls
    out.p('::size_t %s::ByteSizeLong() const {\n'
          '  // @@kestc_insertion_point(message_byte_size_start:%s)\n'
          '  ::size_t total_size = 0;' % (c, mi.m.full_name))
    if mi.has_extensions:
      out.p('  total_size += _impl_._extensions_.ByteSize();')
    wfl = '::_ksi::WireFormatLite'
    for fi in mi.storage:
      if not fi.repeated:
        continue
      n = fi.name
      out.p('  // %s' % fi.f.name)
      if fi.kind == 'message':
        out.p('  total_size += %du * _internal_%s_size();\n'
              '  for (const auto& element : _internal_%s()) {\n'
              '    total_size += %s::MessageSize(element);\n  }'
              % (fi.tag_size, n, n, wfl))
      elif fi.kind == 'string':
        out.p('  total_size += %du * _internal_%s_size();\n'
              '  for (const auto& element : _internal_%s()) {\n'
              '    total_size += %s::%sSize(element);\n  }'
              % (fi.tag_size, n, n, wfl, fi.wfl))
      elif fi.packed:
        if fi.f.type in _FIXED_SIZE:
          out.p('  {\n'
                '    const ::size_t data_size = %du * '
                'static_cast<::size_t>(_internal_%s_size());\n'
                '    _impl_._%s_cached_byte_size_.Set(static_cast<int>('
                'data_size));\n'
                '    if (data_size > 0) {\n'
                '      total_size += %du + %s::LengthDelimitedSize(data_size);'
                '\n    }\n  }'
                % (_FIXED_SIZE[fi.f.type], n, n, fi.tag_size, wfl))
        else:
          out.p('  total_size += %s::%sSizeWithPackedTagSize(\n'
                '      _internal_%s(), %d, &_impl_._%s_cached_byte_size_);'
                % (wfl, fi.wfl, n, fi.tag_size, n))
      else:
        if fi.f.type in _FIXED_SIZE:
          out.p('  total_size += %du * static_cast<::size_t>('
                '_internal_%s_size());'
                % (fi.tag_size + _FIXED_SIZE[fi.f.type], n))
        else:
          out.p('  total_size += %du * static_cast<::size_t>('
                '_internal_%s_size()) +\n'
                '                %s::%sSize(_internal_%s());'
                % (fi.tag_size, n, wfl, fi.wfl, n))
    singular = [fi for fi in mi.storage if not fi.repeated]
    if singular:
      out.p('  ::uint32_t cached_has_bits = 0;')
    word = None
    for fi in singular:
      n = fi.name
      if fi.has_word != word:
        word = fi.has_word
        out.p('  cached_has_bits = _impl_._has_bits_[%d];' % word)
      out.p('  // %s\n  if ((cached_has_bits & %s) != 0) {'
            % (fi.f.name, fi.has_mask))
      if fi.kind == 'message':
        out.p('    total_size += %du + %s::MessageSize(*_impl_.%s);'
              % (fi.tag_size, wfl, fi.member))
      elif fi.kind == 'string':
        out.p('    total_size += %du + %s::%sSize(_internal_%s());'
              % (fi.tag_size, wfl, fi.wfl, n))
      elif fi.f.type in _FIXED_SIZE:
        out.p('    total_size += %du;' % (fi.tag_size + _FIXED_SIZE[fi.f.type]))
      else:
        out.p('    total_size += %du + %s::%sSize(_internal_%s());'
              % (fi.tag_size, wfl, fi.wfl, n))
      out.p('  }')
    out.p('  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.'
          'have_unknown_fields())) {\n'
          '    total_size += static_cast<::size_t>(unknown_fields().ByteSize());'
          '\n  }\n'
          '  _impl_._cached_size_.Set(static_cast<int>(total_size));\n'
          '  return total_size;\n}\n')

  def merge(self, out, mi):
    c = mi.cls
    out.p('void %s::MergeImpl(::_ks::MessageLite& to_msg,\n'
          '    const ::_ks::MessageLite& from_msg) {\n'
          '  auto* const _this = static_cast<%s*>(&to_msg);\n'
          '  auto& from = static_cast<const %s&>(from_msg);\n'
          '  // @@kestc_insertion_point(class_specific_merge_from_start:%s)\n'
          '  KESTRIUM_DCHECK(&from != _this);'
          % (c, c, c, mi.m.full_name))
    if any(fi.kind == 'message' and not fi.repeated for fi in mi.fields):
      out.p('  ::_ks::Arena* arena = _this->GetArena();')
    for fi in mi.storage:
      if fi.repeated:
        out.p('  if (!from._impl_.%s.empty()) {\n'
              '    _this->_internal_mutable_%s()->MergeFrom(from._internal_%s()'
              ');\n'
              '    _this->_impl_._has_bits_[%d] |= %s;\n  }'
              % (fi.member, fi.name, fi.name, fi.has_word, fi.has_mask))
    singular = [fi for fi in mi.storage if not fi.repeated]
    if singular:
      out.p('  ::uint32_t cached_has_bits = 0;')
    word = None
    for fi in singular:
      if fi.has_word != word:
        if word is not None:
          out.p('  _this->_impl_._has_bits_[%d] |= cached_has_bits;' % word)
        word = fi.has_word
        out.p('  cached_has_bits = from._impl_._has_bits_[%d];' % word)
      out.p('  if ((cached_has_bits & %s) != 0) {' % fi.has_mask)
      if fi.kind == 'message':
        out.p('    KESTRIUM_DCHECK(from._impl_.%s != nullptr);\n'
              '    if (_this->_impl_.%s == nullptr) {\n'
              '      _this->_impl_.%s =\n'
              '          ::_ks::Arena::Create<%s>(arena, *from._impl_.%s);\n'
              '    } else {\n'
              '      _this->_impl_.%s->MergeFrom(*from._impl_.%s);\n'
              '    }' % (fi.member, fi.member, fi.member, fi.sub_cpp,
                         fi.member, fi.member, fi.member))
      elif fi.kind == 'string':
        out.p('    _this->_internal_set_%s(from._internal_%s());'
              % (fi.name, fi.name))
      else:
        out.p('    _this->_impl_.%s = from._impl_.%s;' % (fi.member, fi.member))
      out.p('  }')
    if word is not None:
      out.p('  _this->_impl_._has_bits_[%d] |= cached_has_bits;' % word)
    if mi.has_extensions:
      out.p('  _this->_impl_._extensions_.MergeFrom(&default_instance(),\n'
            '                                       from._impl_._extensions_);'
            )
    out.p('  _this->_internal_metadata_.MergeFrom<::_ks::UnknownFieldSet>(\n'
          '      from._internal_metadata_);\n}\n')
    out.p('void %s::CopyFrom(const %s& from) {\n'
          '  // @@kestc_insertion_point(class_specific_copy_from_start:%s)\n'
          '  if (&from == this) return;' % (c, c, mi.m.full_name))
    if mi.self_holding:
      out.p('  if (_InternalHolds(&from)) {\n'
            '    // `from` lives inside this message: copy it out before '
            'clearing.\n'
            '    %s copy(from);\n'
            '    Clear();\n'
            '    MergeFrom(copy);\n'
            '    return;\n'
            '  }' % c)
    out.p('  Clear();\n  MergeFrom(from);\n}\n')
    if mi.holder:
      out.p('bool %s::_InternalHolds(const void* candidate) const {' % c)
      for fi in mi.fields:
        if fi.kind != 'message' or not getattr(
            self.message_info(fi.sub), 'holder', False):
          continue
        if fi.repeated:
          out.p('  for (const auto& element : _internal_%s()) {\n'
                '    if (&element == candidate || '
                'element._InternalHolds(candidate)) {\n'
                '      return true;\n    }\n  }' % fi.name)
        else:
          out.p('  if (_impl_.%s != nullptr &&\n'
                '      (_impl_.%s == candidate ||\n'
                '       _impl_.%s->_InternalHolds(candidate))) {\n'
                '    return true;\n  }' % (fi.member, fi.member, fi.member))
      out.p('  return false;\n}\n')

  def is_initialized(self, out, mi):
    c = mi.cls
    out.p('bool %s::IsInitializedImpl(const ::_ks::MessageLite& msg) {\n'
          '  auto& this_ = static_cast<const %s&>(msg);' % (c, c))
    if mi.has_extensions:
      out.p('  if (!this_._impl_._extensions_.IsInitialized(&default_instance()'
            ')) {\n    return false;\n  }')
    req = {}
    for fi in mi.fields:
      if fi.f.is_required:
        req.setdefault(fi.has_word, 0)
        req[fi.has_word] |= 1 << (fi.hasbit % 32)
    for w in sorted(req):
      out.p('  if ((this_._impl_._has_bits_[%d] & 0x%08xu) != 0x%08xu) {\n'
            '    return false;\n  }' % (w, req[w], req[w]))
    for fi in mi.storage:
      if fi.kind != 'message' or not fi.sub.needs_init_check:
        continue
      if fi.repeated:
        out.p('  for (const auto& element : this_._internal_%s()) {\n'
              '    if (!element.IsInitialized()) return false;\n  }'
              % fi.name)
      else:
        out.p('  if ((this_._impl_._has_bits_[%d] & %s) != 0 &&\n'
              '      !this_._impl_.%s->IsInitialized()) {\n'
              '    return false;\n  }' % (fi.has_word, fi.has_mask,
                                          fi.member))
    if not (mi.has_extensions or req or any(
        fi.kind == 'message' and fi.sub.needs_init_check
        for fi in mi.storage)):
      out.p('  (void)this_;')
    out.p('  return true;\n}\n')

  def swap(self, out, mi):
    c = mi.cls
    out.p('void %s::InternalSwap(%s* other) {\n'
          '  using ::std::swap;' % (c, c))
    if any(fi.kind == 'string' and not fi.repeated for fi in mi.fields):
      out.p('  ::_ks::Arena* arena = GetArena();\n'
            '  KESTRIUM_DCHECK(arena == other->GetArena());')
    if mi.has_extensions:
      out.p('  _impl_._extensions_.InternalSwap(&other->_impl_._extensions_);'
            )
    out.p('  _internal_metadata_.InternalSwap(&other->_internal_metadata_);')
    for w in range(mi.hasbit_words):
      out.p('  swap(_impl_._has_bits_[%d], other->_impl_._has_bits_[%d]);'
            % (w, w))
    for fi in mi.storage:
      if fi.repeated:
        out.p('  _impl_.%s.InternalSwap(&other->_impl_.%s);'
              % (fi.member, fi.member))
    for fi in mi.storage:
      if fi.kind == 'string' and not fi.repeated:
        out.p('  ::_ksi::ArenaStringPtr::InternalSwap(&_impl_.%s,\n'
              '                                       &other->_impl_.%s, '
              'arena);' % (fi.member, fi.member))
    plain = [fi for fi in mi.storage
             if not fi.repeated and fi.kind != 'string']
    if plain:
      first, last = plain[0].member, plain[-1].member
      out.p('  // The pointers and numbers, one block.\n'
            '  ::std::swap_ranges(\n'
            '      reinterpret_cast<char*>(&_impl_.%s),\n'
            '      reinterpret_cast<char*>(&_impl_.%s) + '
            'sizeof(_impl_.%s),\n'
            '      reinterpret_cast<char*>(&other->_impl_.%s));'
            % (first, last, last, first))
    out.p('}\n')
    out.p('void %s::GenericSwap(%s* other) {\n'
          '  // Messages on different arenas exchange copies.\n'
          '  %s temp(*other);\n'
          '  other->CopyFrom(*this);\n'
          '  CopyFrom(temp);\n}\n' % (c, c, c))

  def extension_def(self, out, x):
    n = field_name(x)
    if n == 'swap':
      n += '_'
    out.p('KESTRIUM_CONSTINIT\n'
          '    ::orvane::kestrium::internal::ExtensionIdentifier<\n'
          '        %s, ::orvane::kestrium::internal::MessageTypeTraits<%s>,\n'
          '        11, false>\n'
          '        %s(k%sFieldNumber);'
          % (qualified(x.containing_type), qualified(x.message_type), n,
             underscores_to_camel(x.name, True)))

  def extension_registration(self, out):
    """The static initializer that registers the file's extensions."""
    if not self.extensions:
      return
    out.p('namespace {\n'
          '// Registers the extensions of %s with the registry of\n'
          '// generated extensions when the library is loaded.\n'
          'const bool kExtensionsRegistered = [] {' % self.f.name)
    for x in self.extensions:
      ns = namespace_of(x.file)
      out.p('  %s%s.Register();' % ('::%s::' % ns if ns else '::',
                                   field_name(x)))
    out.p('  return true;\n}();\n}  // namespace\n')


def _int_literal(n):
  if n == -(1 << 31):
    return '(-2147483647 - 1)'
  return str(n)


def _c_char(b):
  c = chr(b)
  if 32 <= b < 127 and c not in '"\\?':
    return c
  return '\\%03o' % b
