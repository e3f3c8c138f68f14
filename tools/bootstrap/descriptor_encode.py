"""Writes the serialized FileDescriptorKest of a linked file.

The bytes are those every generated file embeds: the file copied back into
a FileDescriptorKest (type names fully qualified, options interpreted, no
source code information), with options of source retention removed, and
serialized in the binary wire format with the fields of every message in
field-number order.

The message types used (FileDescriptorKest, DescriptorKest, FieldOptions,
...) are those of the loaded descriptor.kest, so the encoder writes exactly
the schema that file declares.
"""

import struct

import kest_link
import kest_model as km
import kest_parse

WIRETYPE_VARINT = 0
WIRETYPE_FIXED64 = 1
WIRETYPE_LENGTH_DELIMITED = 2
WIRETYPE_START_GROUP = 3
WIRETYPE_END_GROUP = 4
WIRETYPE_FIXED32 = 5

_VARINT_TYPES = (km.TYPE_INT32, km.TYPE_INT64, km.TYPE_UINT32,
                 km.TYPE_UINT64, km.TYPE_BOOL, km.TYPE_ENUM)
_FIXED64_TYPES = (km.TYPE_FIXED64, km.TYPE_SFIXED64, km.TYPE_DOUBLE)
_FIXED32_TYPES = (km.TYPE_FIXED32, km.TYPE_SFIXED32, km.TYPE_FLOAT)


# ===========================================================================
# Wire format


def encode_varint(value):
  """Varint of `value`; negative values are written as 64-bit two's
  complement (ten bytes)."""
  if value < 0:
    value += 1 << 64
  out = bytearray()
  while True:
    b = value & 0x7F
    value >>= 7
    if value:
      out.append(b | 0x80)
    else:
      out.append(b)
      return bytes(out)


def encode_tag(number, wire_type):
  return encode_varint((number << 3) | wire_type)


def zigzag(value, bits):
  return ((value << 1) ^ (value >> (bits - 1))) & ((1 << bits) - 1)


def wire_type_of(field):
  t = field.type
  if t in _VARINT_TYPES or t in (km.TYPE_SINT32, km.TYPE_SINT64):
    return WIRETYPE_VARINT
  if t in _FIXED64_TYPES:
    return WIRETYPE_FIXED64
  if t in _FIXED32_TYPES:
    return WIRETYPE_FIXED32
  if t == km.TYPE_GROUP:
    return WIRETYPE_START_GROUP
  return WIRETYPE_LENGTH_DELIMITED


def _encode_scalar(field, value):
  """The bytes of one value without its tag (messages: without length)."""
  t = field.type
  if t == km.TYPE_BOOL:
    return encode_varint(1 if value else 0)
  if t in (km.TYPE_INT32, km.TYPE_INT64, km.TYPE_ENUM):
    return encode_varint(value)
  if t in (km.TYPE_UINT32, km.TYPE_UINT64):
    return encode_varint(value)
  if t == km.TYPE_SINT32:
    return encode_varint(zigzag(value, 32))
  if t == km.TYPE_SINT64:
    return encode_varint(zigzag(value, 64))
  if t == km.TYPE_FIXED32:
    return struct.pack('<I', value)
  if t == km.TYPE_SFIXED32:
    return struct.pack('<i', value)
  if t == km.TYPE_FLOAT:
    return struct.pack('<f', value)
  if t == km.TYPE_FIXED64:
    return struct.pack('<Q', value)
  if t == km.TYPE_SFIXED64:
    return struct.pack('<q', value)
  if t == km.TYPE_DOUBLE:
    return struct.pack('<d', value)
  if t == km.TYPE_STRING:
    return value.encode('utf-8', 'surrogateescape')
  if t == km.TYPE_BYTES:
    return bytes(value)
  return encode_message(value)


def _encode_one(field, value):
  wt = wire_type_of(field)
  if wt == WIRETYPE_START_GROUP:
    return (encode_tag(field.number, WIRETYPE_START_GROUP) +
            encode_message(value) +
            encode_tag(field.number, WIRETYPE_END_GROUP))
  body = _encode_scalar(field, value)
  if wt == WIRETYPE_LENGTH_DELIMITED:
    return (encode_tag(field.number, wt) + encode_varint(len(body)) + body)
  return encode_tag(field.number, wt) + body


def encode_message(value):
  """Serializes a MessageValue, fields (and extensions) in number order."""
  out = bytearray()
  for field, v in value.sorted_items():
    if not field.is_repeated:
      out += _encode_one(field, v)
    elif field.is_packed:
      if v:
        body = b''.join(_encode_scalar(field, x) for x in v)
        out += encode_tag(field.number, WIRETYPE_LENGTH_DELIMITED)
        out += encode_varint(len(body)) + body
    else:
      for x in v:
        out += _encode_one(field, x)
  return bytes(out)


# ===========================================================================
# Copying a linked file back into a FileDescriptorKest


def default_value_as_string(field):
  """The canonical text of a field's explicit default."""
  v = field.default_value
  ct = field.cpp_type
  if ct == km.CPPTYPE_BOOL:
    return 'true' if v else 'false'
  if ct == km.CPPTYPE_ENUM:
    return v.name
  if ct == km.CPPTYPE_DOUBLE:
    return kest_parse.simple_dtoa(v)
  if ct == km.CPPTYPE_FLOAT:
    return kest_parse.simple_ftoa(v)
  if ct == km.CPPTYPE_STRING:
    return kest_parse.c_escape(v) if field.type == km.TYPE_BYTES else v
  return str(v)


class _Copier:
  """Fills MessageValues of the descriptor messages from the model."""

  def __init__(self, pool):
    self.pool = pool
    self.t = pool.schema_type

  def new(self, name):
    return km.MessageValue(self.t(name))

  @staticmethod
  def options(target, element):
    if element.options.present():
      target.set('options', element.options.value.copy())

  def file(self, f):
    out = self.new('FileDescriptorKest')
    out.set('name', f.name)
    if f.package:
      out.set('package', f.package)
    for d in f.dependencies:
      out.set('dependency', d)
    for i in f.public_dependencies:
      out.set('public_dependency', i)
    for i in f.weak_dependencies:
      out.set('weak_dependency', i)
    for d in f.option_dependencies:
      out.set('option_dependency', d)
    for m in f.messages:
      out.set('message_type', self.message(m))
    for e in f.enums:
      out.set('enum_type', self.enum(e))
    for x in f.extensions:
      out.set('extension', self.field(x))
    self.options(out, f)
    if f.edition == km.EDITION_KEST3:
      out.set('syntax', 'kest3')
    elif f.edition >= km.EDITION_2023:
      out.set('syntax', 'editions')
      out.set('edition', f.edition)
    return out

  def message(self, m):
    out = self.new('DescriptorKest')
    out.set('name', m.name)
    for field in m.fields:
      out.set('field', self.field(field))
    for o in m.oneofs:
      od = self.new('OneofDescriptorKest')
      od.set('name', o.name)
      self.options(od, o)
      out.set('oneof_decl', od)
    for nested in m.nested_types:
      out.set('nested_type', self.message(nested))
    for e in m.enums:
      out.set('enum_type', self.enum(e))
    range_type = out.field('extension_range').message_type
    for r in m.extension_ranges:
      rd = km.MessageValue(range_type)
      rd.set('start', r.start)
      rd.set('end', r.end)
      self.options(rd, r)
      out.set('extension_range', rd)
    for x in m.extensions:
      out.set('extension', self.field(x))
    self.options(out, m)
    reserved_type = out.field('reserved_range').message_type
    for start, end in m.reserved_ranges:
      rr = km.MessageValue(reserved_type)
      rr.set('start', start)
      rr.set('end', end)
      out.set('reserved_range', rr)
    for name in m.reserved_names:
      out.set('reserved_name', name)
    if m.visibility != km.VISIBILITY_UNSET:
      out.set('visibility', m.visibility)
    return out

  def field(self, field):
    out = self.new('FieldDescriptorKest')
    out.set('name', field.name)
    out.set('number', field.number)
    if field.json_name is not None:
      out.set('json_name', field.json_name)
    if field.kest3_optional:
      out.set('kest3_optional', True)
    out.set('label', field.label)
    out.set('type', field.type)
    if field.is_extension:
      out.set('extendee', '.' + field.containing_type.full_name)
    if field.message_type is not None:
      out.set('type_name', '.' + field.message_type.full_name)
    elif field.enum_type is not None:
      out.set('type_name', '.' + field.enum_type.full_name)
    if field.has_default:
      out.set('default_value', default_value_as_string(field))
    if field.oneof_index is not None and not field.is_extension:
      out.set('oneof_index', field.oneof_index)
    self.options(out, field)
    return out

  def enum(self, e):
    out = self.new('EnumDescriptorKest')
    out.set('name', e.name)
    value_type = out.field('value').message_type
    for v in e.values:
      vd = km.MessageValue(value_type)
      vd.set('name', v.name)
      vd.set('number', v.number)
      self.options(vd, v)
      out.set('value', vd)
    self.options(out, e)
    reserved_type = out.field('reserved_range').message_type
    for start, end in e.reserved_ranges:
      rr = km.MessageValue(reserved_type)
      rr.set('start', start)
      rr.set('end', end)
      out.set('reserved_range', rr)
    for name in e.reserved_names:
      out.set('reserved_name', name)
    if e.visibility != km.VISIBILITY_UNSET:
      out.set('visibility', e.visibility)
    return out


def copy_file(pool, f):
  """The FileDescriptorKest of a linked file, as a MessageValue."""
  return _Copier(pool).file(f)


# ===========================================================================
# Removing options of source retention


def _is_source_retention(field):
  retention = field.options.get('retention')
  if retention is None:
    return False
  ev = field.options.value.field('retention').enum_type.value_by_number(
      retention)
  return ev is not None and ev.name == 'RETENTION_SOURCE'


def strip_source_retention(value):
  """Removes, in place, every field whose definition has source retention.

  An options message of descriptor.kest that held nothing but such fields
  is removed as well, instead of staying present but empty.
  """
  for field, v in value.sorted_items():
    if _is_source_retention(field):
      value.clear(field.number)
    elif field.cpp_type != km.CPPTYPE_MESSAGE:
      continue
    elif field.is_repeated:
      for x in v:
        strip_source_retention(x)
    else:
      was_empty = v.empty()
      strip_source_retention(v)
      t = field.message_type
      if (not was_empty and v.empty() and
          t.file.name == kest_link.DESCRIPTOR_FILE and
          t.name.endswith('Options')):
        value.clear(field.number)
  return value


def encode_file(pool, f):
  """The serialized FileDescriptorKest of `f`, as generated code embeds it."""
  return encode_message(strip_source_retention(copy_file(pool, f)))
