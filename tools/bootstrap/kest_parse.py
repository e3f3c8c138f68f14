"""Tokenizer and parser of the .kest subset the runtime's own schemas use.

The parser reads one file into the model of kest_model: the syntax or
edition statement, package, imports, file/message/field/enum/value/oneof/
extension-range options (plain and parenthesised extension names, every
value form including aggregates), messages with nested messages and enums,
fields with labels, defaults and json_name, map fields, groups, oneofs,
extension ranges, reserved ranges and names, and extend blocks.  Services
are outside the subset and are rejected.

Each construct is stored as the full compiler's parser stores it (default
values normalised to their canonical text, `max` range ends resolved, map
entry types generated, synthetic oneofs added for kest3 `optional`), so that
the descriptor encoder can write exactly what the compiler would.  Options
stay uninterpreted; kest_link interprets them.

The first problem stops the parse with a KestError naming the position.
"""

import struct

import kest_model as km

INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1
UINT32_MAX = 2**32 - 1
UINT64_MAX = 2**64 - 1

# Bound on groups nested in groups (they do not count as nested messages).
MAX_GROUP_DEPTH = 32

# Token kinds.
END = 'end'
IDENTIFIER = 'identifier'
INTEGER = 'integer'
FLOAT = 'float'
STRING = 'string'
SYMBOL = 'symbol'


class Token:
  __slots__ = ('kind', 'text', 'line', 'column', 'end_column')

  def __init__(self, kind, text, line, column, end_column):
    self.kind = kind
    self.text = text
    self.line = line
    self.column = column
    self.end_column = end_column

  def __repr__(self):
    return 'Token(%s, %r)' % (self.kind, self.text)


def _is_letter(c):
  return ('a' <= c <= 'z') or ('A' <= c <= 'Z') or c == '_'


def _is_digit(c):
  return '0' <= c <= '9'


def _is_alnum(c):
  return _is_letter(c) or _is_digit(c)


def _is_hex(c):
  return _is_digit(c) or ('a' <= c <= 'f') or ('A' <= c <= 'F')


def tokenize(text, filename='<input>'):
  """Splits `text` (a str holding one byte per character) into tokens.

  Comments and whitespace are dropped.  The list ends with an END token.
  """
  tokens = []
  i = 0
  n = len(text)
  line = 0
  col = 0

  def fail(message, at_line, at_col):
    raise km.KestError(message, filename, at_line, at_col)

  def advance(count):
    nonlocal i, line, col
    for _ in range(count):
      c = text[i]
      i += 1
      if c == '\n':
        line += 1
        col = 0
      elif c == '\t':
        col += 8 - col % 8
      else:
        col += 1

  if text.startswith('\xef\xbb\xbf'):
    i = 3
    col = 3
  elif text.startswith('\xef'):
    fail('Kest file starts with 0xEF but not UTF-8 BOM. Only UTF-8 is '
         'accepted for kest file.', 0, 0)

  while i < n:
    c = text[i]
    if c in ' \t\r\n\v\f':
      advance(1)
      continue
    if c == '/' and text.startswith('//', i):
      while i < n and text[i] != '\n':
        advance(1)
      continue
    if c == '/' and text.startswith('/*', i):
      start_line, start_col = line, col
      advance(2)
      while True:
        if i >= n:
          fail('End-of-file inside block comment.', start_line, start_col)
        if text.startswith('*/', i):
          advance(2)
          break
        advance(1)
      continue
    if '\x00' <= c < ' ':
      fail('Invalid control characters encountered in text.', line, col)
    start = i
    start_line, start_col = line, col
    if _is_letter(c):
      j = i
      while j < n and _is_alnum(text[j]):
        j += 1
      kind = IDENTIFIER
      if j < n and text[j] == '.' and j + 1 < n and _is_digit(text[j + 1]):
        fail('Need space between identifier and decimal point.', line,
             col + (j - i))
      advance(j - i)
    elif _is_digit(c) or (c == '.' and i + 1 < n and _is_digit(text[i + 1])):
      j = i
      kind = INTEGER
      if c == '0' and j + 1 < n and text[j + 1] in 'xX':
        j += 2
        if j >= n or not _is_hex(text[j]):
          fail('"0x" must be followed by hex digits.', line, col + (j - i))
        while j < n and _is_hex(text[j]):
          j += 1
      elif c == '0' and j + 1 < n and _is_digit(text[j + 1]):
        while j < n and _is_digit(text[j]):
          if text[j] in '89':
            fail('Numbers starting with leading zero must be in octal.',
                 line, col + (j - i))
          j += 1
      else:
        while j < n and _is_digit(text[j]):
          j += 1
        if j < n and text[j] == '.':
          kind = FLOAT
          j += 1
          while j < n and _is_digit(text[j]):
            j += 1
        if j < n and text[j] in 'eE':
          kind = FLOAT
          j += 1
          if j < n and text[j] in '+-':
            j += 1
          if j >= n or not _is_digit(text[j]):
            fail('"e" must be followed by exponent.', line, col + (j - i))
          while j < n and _is_digit(text[j]):
            j += 1
      if j < n and _is_letter(text[j]):
        fail('Need space between number and identifier.', line,
             col + (j - i))
      if j < n and text[j] == '.':
        fail("Already saw decimal point or exponent; can't have another one."
             if kind == FLOAT else 'Hex and octal numbers must be integers.',
             line, col + (j - i))
      advance(j - i)
    elif c in '"\'':
      j = i + 1
      while True:
        if j >= n:
          fail('Unexpected end of string.', line, col + (j - i))
        d = text[j]
        if d == '\n':
          fail('Multiline strings are not allowed. Did you miss a "?.', line,
               col + (j - i))
        if d == '\\':
          j += 1
          if j >= n:
            continue
          e = text[j]
          if e in 'abfnrtv\\?\'"' or e in '01234567':
            j += 1
          elif e in 'xX':
            j += 1
            if j >= n or not _is_hex(text[j]):
              fail('Expected hex digits for escape sequence.', line,
                   col + (j - i))
          elif e == 'u':
            if not all(j + k < n and _is_hex(text[j + k])
                       for k in range(1, 5)):
              fail('Expected four hex digits for \\u escape sequence.', line,
                   col + (j - i))
            j += 5
          elif e == 'U':
            digits = text[j + 1:j + 9]
            if (len(digits) != 8 or not digits.startswith('00') or
                digits[2] not in '01' or not all(map(_is_hex, digits))):
              fail('Expected eight hex digits up to 10ffff for \\U escape '
                   'sequence', line, col + (j - i))
            j += 9
          else:
            fail('Invalid escape sequence in string literal.', line,
                 col + (j - i))
          continue
        j += 1
        if d == c:
          break
      kind = STRING
      advance(j - i)
    else:
      if ord(c) >= 0x80:
        fail('Interpreting non ascii codepoint %d.' % ord(c), line, col)
      kind = SYMBOL
      advance(1)
    tokens.append(Token(kind, text[start:i], start_line, start_col,
                        start_col + (i - start) if line == start_line
                        else col))
  tokens.append(Token(END, '', line, col, col))
  return tokens


def parse_integer(text, max_value):
  """Converts an INTEGER token's text; None when it exceeds `max_value`."""
  if text.startswith(('0x', '0X')):
    base, digits = 16, text[2:]
  elif text.startswith('0') and len(text) > 1:
    base, digits = 8, text[1:]
  else:
    base, digits = 10, text
  try:
    value = int(digits, base) if digits else 0
  except ValueError:
    return None
  return value if value <= max_value else None


def parse_float(text):
  """Converts a FLOAT (or INTEGER) token's text to a double."""
  t = text.rstrip('fF')
  if t.endswith(('e', 'E')):
    t = t[:-1]
  elif t.endswith(('e+', 'e-', 'E+', 'E-')):
    t = t[:-2]
  try:
    return float(t)
  except (ValueError, OverflowError):
    return float('inf')


def unescape_string(text):
  """The unescaped bytes of a STRING token's text (quotes included)."""
  out = bytearray()
  quote = text[0]
  body = text[1:-1] if len(text) >= 2 and text[-1] == quote else text[1:]
  i = 0
  n = len(body)
  simple = {'a': 7, 'b': 8, 'f': 12, 'n': 10, 'r': 13, 't': 9, 'v': 11,
            '\\': 92, '?': 63, "'": 39, '"': 34}
  while i < n:
    c = body[i]
    if c != '\\' or i + 1 >= n:
      out.append(ord(c))
      i += 1
      continue
    e = body[i + 1]
    if e in '01234567':
      j = i + 1
      while j < n and j < i + 4 and body[j] in '01234567':
        j += 1
      out.append(int(body[i + 1:j], 8) & 0xFF)
      i = j
    elif e in 'xX':
      j = i + 2
      while j < n and j < i + 4 and _is_hex(body[j]):
        j += 1
      out.append(int(body[i + 2:j], 16) if j > i + 2 else 0)
      i = j
    elif e in 'uU':
      width = 4 if e == 'u' else 8
      digits = body[i + 2:i + 2 + width]
      if len(digits) < width or not all(map(_is_hex, digits)):
        out.append(ord(e))
        i += 2
        continue
      code = int(digits, 16)
      i += 2 + width
      if (0xD800 <= code <= 0xDBFF and body.startswith('\\u', i) and
          len(body) >= i + 6 and all(map(_is_hex, body[i + 2:i + 6]))):
        low = int(body[i + 2:i + 6], 16)
        if 0xDC00 <= low <= 0xDFFF:
          code = 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00)
          i += 6
      if code > 0x10FFFF:
        out.extend(('\\U%08x' % code).encode('ascii'))
      else:
        out.extend(chr(code).encode('utf-8', 'surrogatepass'))
    else:
      out.append(simple.get(e, ord('?')))
      i += 2
  return bytes(out)


def c_escape(data):
  """C-escapes bytes: \\n \\r \\t \\" \\' \\\\ and octal for the rest."""
  out = []
  for b in data:
    c = chr(b)
    if c == '\n':
      out.append('\\n')
    elif c == '\r':
      out.append('\\r')
    elif c == '\t':
      out.append('\\t')
    elif c in '"\'\\':
      out.append('\\' + c)
    elif 0x20 <= b < 0x7F:
      out.append(c)
    else:
      out.append('\\%03o' % b)
  return ''.join(out)


def simple_dtoa(value):
  """Shortest of "%.15g" and "%.17g" that reads back as `value`."""
  if value != value:
    return 'nan'
  if value in (float('inf'), float('-inf')):
    return 'inf' if value > 0 else '-inf'
  s = '%.15g' % value
  if float(s) != value:
    s = '%.17g' % value
  return s


def _to_float32(value):
  """Narrows a double to a float, saturating like the runtime does."""
  largest = 3.4028234663852886e38
  if value != value or abs(value) <= largest:
    return struct.unpack('<f', struct.pack('<f', value))[0]
  if abs(value) <= 3.4028235677973366e38:
    return largest if value > 0 else -largest
  return float('inf') if value > 0 else float('-inf')


def simple_ftoa(value):
  """Shortest of "%.6g" and "%.9g" that reads back as the float `value`."""
  if value != value:
    return 'nan'
  if value in (float('inf'), float('-inf')):
    return 'inf' if value > 0 else '-inf'
  s = '%.6g' % value
  if _to_float32(float(s)) != value:
    s = '%.9g' % value
  return s


def to_text(data):
  """Bytes of a string literal as str; bytes that are not UTF-8 survive as
  surrogate escapes, so that writing them back gives the same bytes."""
  return data.decode('utf-8', 'surrogateescape')


def is_identifier(text):
  return bool(text) and _is_letter(text[0]) and all(map(_is_alnum, text))


def map_entry_name(field_name):
  """map field `my_map` gets the entry type `MyMapEntry`."""
  out = []
  cap_next = True
  for c in field_name:
    if c == '_':
      cap_next = True
    elif cap_next:
      out.append(c.upper())
      cap_next = False
    else:
      out.append(c)
  return ''.join(out) + 'Entry'


class Parser:
  """Parses one .kest file into a kest_model.File."""

  def __init__(self, text, filename):
    if isinstance(text, bytes):
      text = text.decode('latin-1')
    self.filename = filename
    self.tokens = tokenize(text, filename)
    self.pos = 0
    self.file = km.File(filename)
    self.syntax = None
    self.group_depth = 0
    # Texts of warnings a compiler would log (missing syntax statement).
    self.warnings = []

  # --- Token helpers -------------------------------------------------------

  @property
  def cur(self):
    return self.tokens[self.pos]

  def error(self, message, token=None):
    t = token or self.cur
    return km.KestError(message, self.filename, t.line, t.column)

  def next(self):
    t = self.cur
    if t.kind != END:
      self.pos += 1
    return t

  def looking_at(self, text):
    return self.cur.text == text and self.cur.kind != STRING

  def peek(self, offset=1):
    return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

  def try_consume(self, text):
    if self.looking_at(text):
      self.next()
      return True
    return False

  def consume(self, text, message=None):
    if not self.try_consume(text):
      raise self.error(message or 'Expected "%s".' % text)

  def consume_identifier(self, message):
    if self.cur.kind != IDENTIFIER:
      raise self.error(message)
    return self.next().text

  def consume_integer(self, message, max_value=INT32_MAX):
    if self.cur.kind != INTEGER:
      raise self.error(message)
    value = parse_integer(self.cur.text, max_value)
    if value is None:
      raise self.error('Integer out of range.')
    self.next()
    return value

  def consume_signed_integer(self, message):
    negative = self.try_consume('-')
    value = self.consume_integer(message, INT32_MAX + 1 if negative
                                 else INT32_MAX)
    return -value if negative else value

  def consume_number(self, message):
    t = self.cur
    if t.kind == FLOAT:
      self.next()
      return parse_float(t.text)
    if t.kind == INTEGER:
      value = parse_integer(t.text, UINT64_MAX)
      if value is None:
        if t.text.startswith('0'):
          raise self.error('Integer out of range.')
        value = parse_float(t.text)
      self.next()
      return float(value)
    if t.kind == IDENTIFIER and t.text in ('inf', 'nan'):
      self.next()
      return float(t.text)
    raise self.error(message)

  def consume_string(self, message):
    if self.cur.kind != STRING:
      raise self.error(message)
    out = b''
    while self.cur.kind == STRING:
      out += unescape_string(self.next().text)
    return out

  def consume_end(self, text=';'):
    self.consume(text)

  # --- File level ----------------------------------------------------------

  def parse(self):
    """Parses the whole file; returns the kest_model.File."""
    f = self.file
    if self.looking_at('syntax') or self.looking_at('edition'):
      self.parse_syntax_identifier()
    else:
      self.warnings.append(
          'No edition or syntax specified for the kest file: %s. Please use '
          '\'edition = "YYYY";\'  to specify a valid edition version. '
          '(Defaulted to "syntax = "kest2";".)' % self.filename)
      self.syntax = 'kest2'
      f.edition = km.EDITION_KEST2
    while self.cur.kind != END:
      self.parse_top_level_statement()
    return f

  def parse_syntax_identifier(self):
    f = self.file
    is_edition = self.looking_at('edition')
    self.next()
    self.consume('=')
    value_token = self.cur
    value = self.consume_string('Expected syntax identifier.').decode(
        'latin-1')
    self.consume_end()
    if is_edition:
      number = km.EDITIONS.get('EDITION_' + value)
      if number in (None, 0, km.EDITION_KEST2, km.EDITION_KEST3):
        raise self.error('Unknown edition "%s".' % value, value_token)
      self.syntax = 'editions'
      f.syntax = 'editions'
      f.edition = number
    else:
      if value not in ('kest2', 'kest3'):
        raise self.error(
            'Unrecognized syntax identifier "%s".  This parser only '
            'recognizes "kest2" and "kest3".' % value, value_token)
      self.syntax = value
      f.syntax = value
      f.edition = km.EDITION_KEST2 if value == 'kest2' else km.EDITION_KEST3

  def parse_top_level_statement(self):
    f = self.file
    if self.try_consume(';'):
      return
    visibility = self.parse_visibility()
    if self.looking_at('message'):
      m = self.parse_message_definition(visibility)
      m.index = len(f.messages)
      f.messages.append(m)
    elif self.looking_at('enum'):
      e = self.parse_enum_definition(visibility)
      e.index = len(f.enums)
      f.enums.append(e)
    elif visibility != km.VISIBILITY_UNSET:
      raise self.error("'local' and 'export' visibility modifiers are valid "
                       "only on 'message' and 'enum'")
    elif self.looking_at('extend'):
      self.parse_extend(f.extensions, f.messages, None)
    elif self.looking_at('import'):
      self.parse_import()
    elif self.looking_at('package'):
      self.parse_package()
    elif self.looking_at('option'):
      self.parse_option_statement(f.options)
    elif self.looking_at('service'):
      raise self.error('Services are not supported by the stage-0 parser.')
    elif self.looking_at('}'):
      raise self.error('Unmatched "}".')
    else:
      raise self.error('Expected top-level statement (e.g. "message").')

  def parse_visibility(self):
    if self.file.edition <= km.EDITION_2023 or self.syntax != 'editions':
      return km.VISIBILITY_UNSET
    if self.looking_at('export') or self.looking_at('local'):
      vis = (km.VISIBILITY_EXPORT if self.next().text == 'export'
             else km.VISIBILITY_LOCAL)
      if not (self.looking_at('message') or self.looking_at('enum')):
        raise self.error("'local' and 'export' visibility modifiers are valid "
                         "only on 'message' and 'enum'")
      return vis
    return km.VISIBILITY_UNSET

  def parse_import(self):
    f = self.file
    self.consume('import')
    if self.looking_at('option'):
      if f.edition <= km.EDITION_2023:
        raise self.error('option import is not supported before edition '
                         '2024.')
      self.next()
      name = self.consume_string('Expected a string naming the file to '
                                 'import.')
      f.option_dependencies.append(to_text(name))
      self.consume_end()
      return
    if f.option_dependencies:
      raise self.error('imports should precede any option imports to ensure '
                       'kest files can roundtrip.')
    if self.looking_at('weak'):
      if f.edition > km.EDITION_2023:
        raise self.error('weak import is not supported in edition 2024 and '
                         'above. Consider using option import instead.')
      self.next()
      f.weak_dependencies.append(len(f.dependencies))
    elif self.looking_at('public'):
      self.next()
      f.public_dependencies.append(len(f.dependencies))
    name = self.consume_string('Expected a string naming the file to import.')
    f.dependencies.append(to_text(name))
    self.consume_end()

  def parse_package(self):
    f = self.file
    if f.package:
      raise self.error('Multiple package definitions.')
    self.consume('package')
    parts = [self.consume_identifier('Expected identifier.')]
    while self.try_consume('.'):
      parts.append(self.consume_identifier('Expected identifier.'))
    f.package = '.'.join(parts)
    self.consume_end()

  # --- Options -------------------------------------------------------------

  def parse_option_statement(self, options):
    self.consume('option')
    self.parse_option_assignment(options)
    self.consume_end()

  def parse_option_assignment(self, options):
    start = self.cur
    parts = []
    while True:
      if self.try_consume('('):
        ident = []
        if self.looking_at('.'):
          self.next()
          ident.append('')
        ident.append(self.consume_identifier('Expected identifier.'))
        while self.try_consume('.'):
          ident.append(self.consume_identifier('Expected identifier.'))
        self.consume(')')
        parts.append(km.NamePart('.'.join(ident), True))
      else:
        parts.append(km.NamePart(
            self.consume_identifier('Expected identifier.'), False))
      if not self.try_consume('.'):
        break
    opt = km.UninterpretedOption(parts, start.line, start.column)
    self.consume('=')
    negative = self.try_consume('-')
    t = self.cur
    if t.kind == END:
      raise self.error('Unexpected end of stream while parsing option value.')
    if t.kind == IDENTIFIER:
      if negative:
        if t.text not in ('inf', 'nan'):
          raise self.error("Identifier after '-' symbol must be inf or nan.")
        opt.double = -float(t.text)
      else:
        opt.identifier = t.text
      self.next()
    elif t.kind == INTEGER:
      value = parse_integer(t.text, INT64_MAX + 1 if negative else UINT64_MAX)
      if value is None:
        opt.double = self.consume_number('Expected number.')
        if negative:
          opt.double = -opt.double
      else:
        self.next()
        if negative:
          opt.negative_int = -value
        else:
          opt.positive_int = value
    elif t.kind == FLOAT:
      opt.double = self.consume_number('Expected number.')
      if negative:
        opt.double = -opt.double
    elif t.kind == STRING:
      if negative:
        raise self.error("Invalid '-' symbol before string.")
      opt.string = self.consume_string('Expected string.')
    elif t.text == '{':
      opt.aggregate = self.parse_uninterpreted_block()
    else:
      raise self.error('Expected option value.')
    options.uninterpreted.append(opt)
    return opt

  def parse_uninterpreted_block(self):
    self.consume('{')
    depth = 1
    texts = []
    while True:
      t = self.cur
      if t.kind == END:
        raise self.error('Unexpected end of stream while parsing aggregate '
                         'value.')
      if t.kind == SYMBOL and t.text == '{':
        depth += 1
      elif t.kind == SYMBOL and t.text == '}':
        depth -= 1
        if depth == 0:
          self.next()
          return ' '.join(texts)
      texts.append(t.text)
      self.next()

  # --- Messages ------------------------------------------------------------

  def parse_message_definition(self, visibility=km.VISIBILITY_UNSET,
                               depth=1):
    if depth >= 32:
      raise self.error('Reached maximum recursion limit for nested messages.')
    self.consume('message')
    name_token = self.cur
    m = km.Message(self.consume_identifier('Expected message name.'),
                   name_token.line, name_token.column)
    self.parse_message_block(m, depth)
    if self.syntax == 'kest3':
      self.generate_synthetic_oneofs(m)
    m.visibility = visibility
    return m

  def parse_message_block(self, m, depth):
    self.consume('{')
    while not self.try_consume('}'):
      if self.cur.kind == END:
        raise self.error("Reached end of input in message definition "
                         "(missing '}').")
      self.parse_message_statement(m, depth)
    message_set = any(o.is_plain('message_set_wire_format') and
                      o.identifier == 'true' for o in m.options.uninterpreted)
    max_end = INT32_MAX if message_set else km.MAX_FIELD_NUMBER + 1
    for r in m.extension_ranges:
      if r.end == km.RANGE_END_MAX:
        r.end = max_end
    m.reserved_ranges = [(s, max_end if e == km.RANGE_END_MAX else e)
                         for s, e in m.reserved_ranges]
    for o in m.options.uninterpreted:
      if o.is_plain('map_entry'):
        raise km.KestError('map_entry should not be set explicitly. Use '
                           'map<KeyType, ValueType> instead.', self.filename,
                           o.line, o.column)

  def parse_message_statement(self, m, depth):
    if self.try_consume(';'):
      return
    visibility = self.parse_visibility()
    if self.looking_at('message'):
      nested = self.parse_message_definition(visibility, depth + 1)
      nested.index = len(m.nested_types)
      m.nested_types.append(nested)
    elif self.looking_at('enum'):
      e = self.parse_enum_definition(visibility)
      e.index = len(m.enums)
      m.enums.append(e)
    elif visibility != km.VISIBILITY_UNSET:
      raise self.error("'local' and 'export' visibility modifiers are valid "
                       "only on 'message' and 'enum'")
    elif self.looking_at('reserved'):
      self.parse_reserved(m.reserved_ranges, m.reserved_names, is_enum=False)
    elif self.looking_at('extensions'):
      self.parse_extensions(m)
    elif self.looking_at('extend'):
      self.parse_extend(m.extensions, m.nested_types, m, depth)
    elif self.looking_at('option'):
      self.parse_option_statement(m.options)
    elif self.looking_at('oneof'):
      self.parse_oneof(m, depth)
    else:
      f = self.parse_message_field(m.fields, m.nested_types, m, oneof=None,
                                   depth=depth)
      f.index = len(m.fields) - 1

  def parse_message_field(self, fields, nested_types, message, oneof,
                          extendee=None, depth=1):
    """Parses one field (with its label) and appends it to `fields`.

    `nested_types` receives the message of a group and the entry type of a
    map; `message` is the enclosing message (None at file level) and
    `depth` its nesting level.
    """
    start = self.cur
    field = km.Field(None, start.line, start.column)
    field.extendee_name = extendee
    label_given = False
    if oneof is None and self.cur.text in ('optional', 'repeated',
                                           'required'):
      label_given = True
      label = self.next().text
      field.label = {'optional': km.LABEL_OPTIONAL,
                     'repeated': km.LABEL_REPEATED,
                     'required': km.LABEL_REQUIRED}[label]
      if self.syntax == 'editions' and label == 'optional':
        raise self.error('Label "optional" is not supported in editions. By '
                         'default, all singular fields have presence unless '
                         'features.field_presence is set.', start)
      if self.syntax == 'editions' and label == 'required':
        raise self.error('Label "required" is not supported in editions, use '
                         'features.field_presence = LEGACY_REQUIRED.', start)
      if self.syntax == 'kest3' and label == 'optional':
        field.kest3_optional = True
    elif oneof is not None and self.cur.text in ('optional', 'repeated',
                                                 'required'):
      raise self.error('Fields in oneofs must not have labels (required / '
                       'optional / repeated).')
    if oneof is not None:
      field.label = km.LABEL_OPTIONAL
      field.oneof_index = oneof

    map_types = None
    if self.looking_at('map') and self.peek().text == '<':
      if oneof is not None:
        raise self.error('Map fields are not allowed in oneofs.')
      if label_given:
        raise self.error('Field labels (required/optional/repeated) are not '
                         'allowed on map fields.')
      if extendee is not None:
        raise self.error('Map fields are not allowed to be extensions.')
      field.label = km.LABEL_REPEATED
      self.next()
      self.consume('<')
      key = self.parse_type()
      self.consume(',')
      value = self.parse_type()
      self.consume('>')
      map_types = (key, value)
    else:
      if field.label is None:
        if self.syntax in ('kest3', 'editions'):
          field.label = km.LABEL_OPTIONAL
        else:
          raise self.error('Expected "required", "optional", or "repeated".')
      field.type, field.type_name = self.parse_type()
      if field.type == km.TYPE_GROUP and self.syntax == 'editions':
        raise self.error('Group syntax is no longer supported in editions. '
                         'To get group behavior you can specify '
                         'features.message_encoding = DELIMITED on a message '
                         'field.')

    name_token = self.cur
    field.name = self.consume_identifier('Expected field name.')
    field.line, field.column = name_token.line, name_token.column
    self.consume('=', 'Missing field number.')
    field.number = self.consume_integer('Expected field number.')
    fields.append(field)

    if self.looking_at('['):
      self.parse_field_options(field)

    if field.type == km.TYPE_GROUP:
      if not ('A' <= field.name[0] <= 'Z'):
        raise self.error('Group names must start with a capital letter.',
                         name_token)
      group = km.Message(field.name, name_token.line, name_token.column)
      group.index = len(nested_types)
      nested_types.append(group)
      field.type_name = field.name
      field.name = field.name.lower()
      if not self.looking_at('{'):
        raise self.error('Missing group body.')
      # Group bodies do not take from the message nesting budget; groups
      # nested in groups have their own bound.
      if self.group_depth >= MAX_GROUP_DEPTH:
        raise self.error('Reached maximum recursion limit for nested '
                         'groups.')
      self.group_depth += 1
      self.parse_message_block(group, depth)
      self.group_depth -= 1
      if self.syntax == 'kest3':
        self.generate_synthetic_oneofs(group)
    else:
      self.consume_end()

    if map_types is not None:
      self.generate_map_entry(field, map_types, nested_types)
    return field

  def parse_type(self):
    """A primitive keyword (type, None) or a user type name (None, name)."""
    t = self.cur
    if t.kind == IDENTIFIER and t.text in km.PRIMITIVE_TYPES:
      self.next()
      return km.PRIMITIVE_TYPES[t.text], None
    return None, self.parse_user_defined_type()

  def parse_user_defined_type(self):
    t = self.cur
    if t.kind == IDENTIFIER and t.text in km.PRIMITIVE_TYPES:
      raise self.error('Expected message type.')
    name = ''
    if self.try_consume('.'):
      name = '.'
    name += self.consume_identifier('Expected type name.')
    while self.try_consume('.'):
      name += '.' + self.consume_identifier('Expected identifier.')
    return name

  def parse_field_options(self, field):
    self.consume('[')
    while True:
      if self.looking_at('default') and self.peek().text == '=':
        self.parse_default_assignment(field)
      elif self.looking_at('json_name') and self.peek().text == '=':
        if field.json_name is not None:
          raise self.error('Already set option "json_name".')
        self.next()
        self.consume('=')
        field.json_name = to_text(self.consume_string(
            'Expected string for JSON name.'))
      else:
        self.parse_option_assignment(field.options)
      if not self.try_consume(','):
        break
    self.consume(']')

  def parse_default_assignment(self, field):
    if field.default_text is not None:
      raise self.error('Already set option "default".')
    self.consume('default')
    self.consume('=')
    t = field.type
    if t is None:
      # A user type: its kind (enum or message) is not known yet, so the
      # token is kept as written.
      field.default_text = self.next().text
      return
    if t in (km.TYPE_INT32, km.TYPE_SINT32, km.TYPE_SFIXED32,
             km.TYPE_INT64, km.TYPE_SINT64, km.TYPE_SFIXED64):
      limit = INT32_MAX if t in (km.TYPE_INT32, km.TYPE_SINT32,
                                 km.TYPE_SFIXED32) else INT64_MAX
      negative = self.try_consume('-')
      value = self.consume_integer('Expected integer for field default value.',
                                   limit + 1 if negative else limit)
      field.default_text = ('-' if negative else '') + str(value)
    elif t in (km.TYPE_UINT32, km.TYPE_FIXED32, km.TYPE_UINT64,
               km.TYPE_FIXED64):
      limit = UINT32_MAX if t in (km.TYPE_UINT32, km.TYPE_FIXED32) \
          else UINT64_MAX
      if self.looking_at('-'):
        raise self.error("Unsigned field can't have negative default value.")
      field.default_text = str(self.consume_integer(
          'Expected integer for field default value.', limit))
    elif t in (km.TYPE_FLOAT, km.TYPE_DOUBLE):
      negative = self.try_consume('-')
      value = self.consume_number('Expected number.')
      field.default_text = simple_dtoa(-value if negative else value)
    elif t == km.TYPE_BOOL:
      if self.cur.text not in ('true', 'false'):
        raise self.error('Expected "true" or "false".')
      field.default_text = self.next().text
    elif t == km.TYPE_STRING:
      field.default_text = to_text(self.consume_string(
          'Expected string for field default value.'))
    elif t == km.TYPE_BYTES:
      field.default_text = c_escape(self.consume_string('Expected string.'))
    else:
      raise self.error("Messages can't have default values.")

  def generate_map_entry(self, field, map_types, nested_types):
    entry = km.Message(map_entry_name(field.name), field.line, field.column)
    entry.options.preset['map_entry'] = True
    for name, number, (type_, type_name) in (('key', 1, map_types[0]),
                                             ('value', 2, map_types[1])):
      f = km.Field(name, field.line, field.column)
      f.number = number
      f.label = km.LABEL_OPTIONAL
      f.type = type_
      f.type_name = type_name
      f.index = number - 1
      entry.fields.append(f)
    for opt in field.options.uninterpreted:
      if not opt.name[0].is_extension and opt.name[0].name == 'features':
        for f in entry.fields:
          f.options.uninterpreted.append(opt)
      elif opt.is_plain('enforce_utf8'):
        for f in entry.fields:
          if f.type == km.TYPE_STRING:
            f.options.uninterpreted.append(opt)
    entry.index = len(nested_types)
    nested_types.append(entry)
    field.type_name = entry.name

  def generate_synthetic_oneofs(self, m):
    names = {f.name for f in m.fields} | {o.name for o in m.oneofs}
    for f in m.fields:
      if not f.kest3_optional:
        continue
      name = f.name if f.name.startswith('_') else '_' + f.name
      while name in names:
        name = 'X' + name
      names.add(name)
      f.oneof_index = len(m.oneofs)
      o = km.Oneof(name, f.line, f.column)
      o.synthetic = True
      o.index = len(m.oneofs)
      m.oneofs.append(o)

  def parse_oneof(self, m, depth):
    self.consume('oneof')
    name_token = self.cur
    o = km.Oneof(self.consume_identifier('Expected oneof name.'),
                 name_token.line, name_token.column)
    o.index = len(m.oneofs)
    m.oneofs.append(o)
    self.consume('{')
    while not self.try_consume('}'):
      if self.cur.kind == END:
        raise self.error("Reached end of input in oneof definition (missing "
                         "'}').")
      if self.looking_at('option'):
        self.parse_option_statement(o.options)
        continue
      if self.try_consume(';'):
        continue
      f = self.parse_message_field(m.fields, m.nested_types, m,
                                   oneof=o.index, depth=depth)
      f.index = len(m.fields) - 1

  def parse_extensions(self, m):
    self.consume('extensions')
    first = len(m.extension_ranges)
    while True:
      start_token = self.cur
      start = self.consume_integer('Expected field number range.')
      if start == INT32_MAX:
        raise self.error('Field number out of bounds.', start_token)
      end = start
      if self.try_consume('to'):
        if self.try_consume('max'):
          end = km.RANGE_END_MAX
        else:
          end_token = self.cur
          end = self.consume_integer('Expected integer.')
          if end == INT32_MAX:
            raise self.error('Field number out of bounds.', end_token)
      r = km.ExtensionRange(start, end + 1 if end != km.RANGE_END_MAX else end,
                            start_token.line, start_token.column)
      m.extension_ranges.append(r)
      if not self.try_consume(','):
        break
    if self.looking_at('['):
      self.next()
      options = m.extension_ranges[first].options
      while True:
        self.parse_option_assignment(options)
        if not self.try_consume(','):
          break
      self.consume(']')
      for r in m.extension_ranges[first + 1:]:
        r.options.uninterpreted = list(options.uninterpreted)
    self.consume_end()

  def parse_reserved(self, ranges, names, is_enum):
    self.consume('reserved')
    if self.cur.kind == STRING:
      if self.syntax == 'editions':
        raise self.error('Reserved names must be identifiers in editions, not '
                         'string literals.')
      while True:
        names.append(to_text(self.consume_string(
            'Expected enum value string literal.' if is_enum
            else 'Expected field name string literal.')))
        if not self.try_consume(','):
          break
    elif self.cur.kind == IDENTIFIER:
      if self.syntax != 'editions':
        raise self.error('Reserved names must be string literals. (Only '
                         'editions supports identifiers.)')
      while True:
        names.append(self.consume_identifier(
            'Expected enum value identifier.' if is_enum
            else 'Expected field name identifier.'))
        if not self.try_consume(','):
          break
    else:
      first = True
      while True:
        if is_enum:
          start = self.consume_signed_integer(
              'Expected enum value or number range.' if first
              else 'Expected enum number range.')
        else:
          start = self.consume_integer(
              'Expected field name or number range.' if first
              else 'Expected field number range.')
        end = start
        if self.try_consume('to'):
          if self.try_consume('max'):
            end = INT32_MAX if is_enum else km.RANGE_END_MAX
          elif is_enum:
            end = self.consume_signed_integer('Expected integer.')
          else:
            end = self.consume_integer('Expected integer.')
        if not is_enum and end != km.RANGE_END_MAX:
          end += 1
        ranges.append((start, end))
        first = False
        if not self.try_consume(','):
          break
    self.consume_end()

  def parse_extend(self, extensions, nested_types, message, depth=1):
    self.consume('extend')
    extendee = self.parse_user_defined_type()
    self.consume('{')
    while True:
      if self.cur.kind == END:
        raise self.error("Reached end of input in extend definition "
                         "(missing '}').")
      f = self.parse_message_field(extensions, nested_types, message,
                                   oneof=None, extendee=extendee,
                                   depth=depth)
      f.index = len(extensions) - 1
      if self.try_consume('}'):
        break

  # --- Enums ---------------------------------------------------------------

  def parse_enum_definition(self, visibility=km.VISIBILITY_UNSET):
    self.consume('enum')
    name_token = self.cur
    e = km.Enum(self.consume_identifier('Expected enum name.'),
                name_token.line, name_token.column)
    self.consume('{')
    while not self.try_consume('}'):
      if self.cur.kind == END:
        raise self.error("Reached end of input in enum definition (missing "
                         "'}').")
      if self.try_consume(';'):
        continue
      if self.looking_at('option'):
        self.parse_option_statement(e.options)
      elif self.looking_at('reserved'):
        self.parse_reserved(e.reserved_ranges, e.reserved_names, is_enum=True)
      else:
        self.parse_enum_constant(e)
    self.validate_enum(e, name_token)
    e.visibility = visibility
    return e

  def parse_enum_constant(self, e):
    name_token = self.cur
    name = self.consume_identifier('Expected enum constant name.')
    self.consume('=', 'Missing numeric value for enum constant.')
    number = self.consume_signed_integer('Expected integer.')
    v = km.EnumValue(name, number, name_token.line, name_token.column)
    v.index = len(e.values)
    if self.try_consume('['):
      while True:
        self.parse_option_assignment(v.options)
        if not self.try_consume(','):
          break
      self.consume(']')
    self.consume_end()
    e.values.append(v)

  def validate_enum(self, e, token):
    for o in e.options.uninterpreted:
      if o.is_plain('allow_alias'):
        if o.identifier != 'true':
          raise self.error(
              '"%s" declares \'option allow_alias = false;\' which has no '
              'effect. Please remove the declaration.' % e.name, token)
        numbers = [v.number for v in e.values]
        if len(set(numbers)) == len(numbers):
          raise self.error(
              '"%s" declares support for enum aliases but no enum values '
              'share field numbers. Please remove the unnecessary \'option '
              'allow_alias = true;\' declaration.' % e.name, token)
        break


def parse_file(text, filename):
  """Parses `text` (str or bytes) of the file named `filename`."""
  return Parser(text, filename).parse()
