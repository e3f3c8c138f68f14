#!/usr/bin/env python3
"""Tests of the stage-0 front end: parser, linker and descriptor encoder."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)

import cpp_writer as cw  # noqa: E402
import descriptor_encode as de  # noqa: E402
import kest_link  # noqa: E402
import kest_model as km  # noqa: E402
import kest_parse  # noqa: E402

SRC = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'src')


def load(text, name='t.kest'):
  pool = kest_link.Pool([SRC])
  return pool, pool.load_text(text, name)


def encode(text, name='t.kest'):
  pool, f = load(text, name)
  return de.encode_file(pool, f)


def read_wire(data):
  """Splits serialized bytes into (number, wire type, value) records
  without a schema; length-delimited values stay bytes."""
  out = []
  i = 0

  def varint():
    nonlocal i
    shift = value = 0
    while True:
      b = data[i]
      i += 1
      value |= (b & 0x7F) << shift
      shift += 7
      if not b & 0x80:
        return value

  while i < len(data):
    tag = varint()
    number, wt = tag >> 3, tag & 7
    if wt == 0:
      out.append((number, wt, varint()))
    elif wt == 2:
      n = varint()
      out.append((number, wt, data[i:i + n]))
      i += n
    elif wt in (1, 5):
      size = 8 if wt == 1 else 4
      out.append((number, wt, data[i:i + size]))
      i += size
    else:
      raise AssertionError('unexpected wire type %d' % wt)
  return out


class RuntimeSchemasTest(unittest.TestCase):
  """The checked-in descriptor.kest and cpp_features.kest."""

  @classmethod
  def setUpClass(cls):
    cls.pool = kest_link.Pool([SRC])
    cls.cpp = cls.pool.load(kest_link.CPP_FEATURES_FILE)
    cls.desc = cls.pool.files[kest_link.DESCRIPTOR_FILE]

  def sym(self, name):
    return self.pool.symbols[name]

  def test_counts(self):
    f = self.desc
    messages = list(f.all_messages())
    enums = list(f.all_enums())
    self.assertEqual(len(f.messages), 23)
    self.assertEqual(len(messages), 34)
    self.assertEqual(len(enums), 20)
    self.assertEqual(sum(len(m.fields) for m in messages), 175)
    self.assertEqual(sum(len(e.values) for e in enums), 93)
    self.assertFalse(any(m.oneofs for m in messages))
    self.assertEqual(f.package, 'orvane.kestrium')
    self.assertEqual(f.edition, km.EDITION_KEST2)

  def test_declaration_order_differs_from_number_order(self):
    def values(name):
      return [(v.name, v.number) for v in self.sym(name).values]

    self.assertEqual(values('orvane.kestrium.FieldDescriptorKest.Label'),
                     [('LABEL_OPTIONAL', 1), ('LABEL_REPEATED', 3),
                      ('LABEL_REQUIRED', 2)])
    self.assertEqual(
        [n for _, n in values('orvane.kestrium.Edition')],
        [0, 900, 998, 999, 1000, 1001, 1, 2, 99997, 99998, 99999,
         2147483647])
    self.assertEqual(
        values('orvane.kestrium.FeatureSet.Utf8Validation'),
        [('UTF8_VALIDATION_UNKNOWN', 0), ('VERIFY', 2), ('NONE', 3)])
    edition_default = self.sym('orvane.kestrium.FieldOptions.EditionDefault')
    self.assertEqual([(x.name, x.number) for x in edition_default.fields],
                     [('edition', 3), ('value', 2)])

  def test_builtin_tables_match_the_schema(self):
    # The parser's edition and type tables exist before any schema is
    # loaded; they must agree with what descriptor.kest declares.
    edition = self.sym('orvane.kestrium.Edition')
    self.assertEqual({v.name: v.number for v in edition.values}, km.EDITIONS)
    types = self.sym('orvane.kestrium.FieldDescriptorKest.Type')
    self.assertEqual(
        {v.name: v.number for v in types.values},
        {'TYPE_' + n.upper(): t for t, n in km.TYPE_NAMES.items()})

  def test_ranges(self):
    def ext(name):
      return [(r.start, r.end) for r in self.sym(name).extension_ranges]

    self.assertEqual(ext('orvane.kestrium.FeatureSet'),
                     [(1000, 9995), (9995, 10000), (10000, 10001)])
    self.assertEqual(ext('orvane.kestrium.FileDescriptorSet'),
                     [(536000000, 536000001)])
    self.assertEqual(ext('orvane.kestrium.FieldOptions'),
                     [(1000, 536870912)])
    fs = self.sym('orvane.kestrium.FeatureSet')
    self.assertEqual(fs.reserved_ranges, [(999, 1000)])
    self.assertEqual(
        self.sym('orvane.kestrium.FeatureSet.VisibilityFeature')
        .reserved_ranges, [(1, 536870912)])
    file_options = self.sym('orvane.kestrium.FileOptions')
    self.assertEqual(file_options.reserved_ranges, [(42, 43), (38, 39)])
    self.assertEqual(file_options.reserved_names, ['php_generic_services'])

  def test_field_details(self):
    fo = self.sym('orvane.kestrium.FileOptions')
    optimize = fo.field_by_name('optimize_for')
    self.assertEqual(optimize.default_value.name, 'SPEED')
    self.assertIs(optimize.enum_type,
                  self.sym('orvane.kestrium.FileOptions.OptimizeMode'))
    self.assertTrue(fo.field_by_name('cc_enable_arenas').default_value)
    self.assertTrue(fo.field_by_name('java_generate_equals_and_hash')
                    .options.get('deprecated'))
    location = self.sym('orvane.kestrium.SourceCodeInfo.Location')
    self.assertTrue(location.field_by_name('path').is_packed)
    self.assertFalse(location.field_by_name('leading_detached_comments')
                     .is_packed)
    name_part = self.sym('orvane.kestrium.UninterpretedOption.NamePart')
    self.assertTrue(all(x.is_required for x in name_part.fields))
    self.assertEqual(name_part.cpp_name, 'UninterpretedOption_NamePart')
    self.assertEqual(self.desc.cpp_namespace, 'orvane::kestrium')
    cpp = self.sym('ks.cpp')
    self.assertTrue(cpp.is_extension)
    self.assertIs(cpp.containing_type, self.sym('orvane.kestrium.FeatureSet'))
    self.assertIs(cpp.message_type, self.sym('ks.CppFeatures'))

  def test_initialization_checks(self):
    checked = sorted(m.cpp_name for m in self.desc.all_messages()
                     if m.needs_init_check)
    self.assertEqual(checked, sorted([
        'FileDescriptorSet', 'FileDescriptorKest',
        'DescriptorKest_ExtensionRange', 'DescriptorKest',
        'ExtensionRangeOptions', 'FieldDescriptorKest', 'OneofDescriptorKest',
        'EnumDescriptorKest', 'EnumValueDescriptorKest',
        'ServiceDescriptorKest', 'MethodDescriptorKest', 'FileOptions',
        'MessageOptions', 'FieldOptions', 'OneofOptions', 'EnumOptions',
        'EnumValueOptions', 'ServiceOptions', 'MethodOptions',
        'UninterpretedOption_NamePart', 'UninterpretedOption', 'FeatureSet',
        'FeatureSetDefaults_FeatureSetEditionDefault', 'FeatureSetDefaults',
        'SourceCodeInfo']))
    self.assertFalse(self.sym('ks.CppFeatures').needs_init_check)

  def test_compiled_feature_defaults(self):
    defaults = self.pool.feature_set_defaults()
    self.assertEqual(len(de.encode_message(defaults)), 154)

    def names(entry):
      return (kest_link.feature_dict(entry.get('overridable_features')),
              kest_link.feature_dict(entry.get('fixed_features')))

    entries = defaults.get('defaults')
    self.assertEqual([e.get('edition') for e in entries],
                     [km.EDITION_LEGACY, km.EDITION_KEST3, km.EDITION_2023,
                      km.EDITION_2024])
    legacy_over, legacy_fixed = names(entries[0])
    self.assertEqual(legacy_over, {'cpp': {}})
    self.assertEqual(legacy_fixed, {
        'field_presence': 'EXPLICIT', 'enum_type': 'CLOSED',
        'repeated_field_encoding': 'EXPANDED', 'utf8_validation': 'NONE',
        'message_encoding': 'LENGTH_PREFIXED',
        'json_format': 'LEGACY_BEST_EFFORT',
        'enforce_naming_style': 'STYLE_LEGACY',
        'default_symbol_visibility': 'EXPORT_ALL',
        'cpp': {'legacy_closed_enum': True, 'string_type': 'STRING',
                'enum_name_uses_string_view': False}})
    over_2023, fixed_2023 = names(entries[2])
    self.assertEqual(fixed_2023, {
        'enforce_naming_style': 'STYLE_LEGACY',
        'default_symbol_visibility': 'EXPORT_ALL',
        'cpp': {'enum_name_uses_string_view': False}})
    self.assertEqual(over_2023['cpp'], {'legacy_closed_enum': False,
                                        'string_type': 'STRING'})
    over_2024, fixed_2024 = names(entries[3])
    self.assertEqual(fixed_2024, {'cpp': {}})
    self.assertEqual(over_2024['default_symbol_visibility'],
                     'EXPORT_TOP_LEVEL')
    self.assertEqual(over_2024['cpp']['string_type'], 'VIEW')

  def test_legacy_closed_enum_deprecation(self):
    support = self.sym('ks.CppFeatures').field_by_name(
        'legacy_closed_enum').options.get('feature_support')
    self.assertEqual(support.get('edition_deprecated'), km.EDITION_2023)
    warning = support.get('deprecation_warning')
    self.assertTrue(warning.startswith(
        'The legacy closed enum behavior in C++ is deprecated and is '
        'scheduled to be removed in edition 2025.  See'))
    self.assertTrue(warning.endswith(' for more information'))

  def test_encoded_descriptor_layout(self):
    data = de.encode_file(self.pool, self.desc)
    records = read_wire(data)
    numbers = [n for n, _, _ in records]
    self.assertEqual(numbers, sorted(numbers))
    self.assertEqual(numbers.count(4), 23)
    self.assertEqual(numbers.count(5), 2)
    self.assertNotIn(12, numbers)   # kest2 files carry no syntax
    self.assertNotIn(9, numbers)    # no source code info
    self.assertEqual(records[0], (1, 2, b'orvane/kestrium/descriptor.kest'))
    self.assertEqual(records[1], (2, 2, b'orvane.kestrium'))
    options = dict((n, v) for n, _, v in read_wire(records[-1][2]))
    self.assertEqual(options[1], b'com.orvane.kestrium')
    self.assertEqual(options[9], 1)     # optimize_for = SPEED
    self.assertEqual(options[31], 1)    # cc_enable_arenas = true
    self.assertEqual(options[36], b'OKS')

    # Every nested descriptor message is written in number order too.
    # Sub-messages by (kind, field number), for the kinds that nest.
    nested = {
        'message': {2: 'field', 3: 'message', 4: 'enum', 5: 'range',
                    6: 'field', 7: 'options', 9: 'leaf'},
        'field': {8: 'options'},
        'enum': {2: 'value', 3: 'options', 4: 'leaf'},
        'value': {3: 'options'},
        'range': {3: 'options'},
        'options': {20: 'leaf', 22: 'leaf'},
        'leaf': {},
    }
    seen = set()

    def check(kind, message_bytes):
      recs = read_wire(message_bytes)
      nums = [n for n, _, _ in recs]
      self.assertEqual(nums, sorted(nums), kind)
      seen.add(kind)
      for n, _, v in recs:
        if n in nested[kind]:
          check(nested[kind][n], v)

    for n, _, v in records:
      if n == 4:
        check('message', v)
    self.assertEqual(seen, set(nested))

  def test_cpp_features_encoding(self):
    records = read_wire(de.encode_file(self.pool, self.cpp))
    self.assertEqual([n for n, _, _ in records], [1, 2, 3, 4, 7])
    self.assertEqual(records[2][2], b'orvane/kestrium/descriptor.kest')
    extension = dict((n, v) for n, _, v in read_wire(records[4][2]))
    self.assertEqual(extension, {1: b'cpp', 2: b'.orvane.kestrium.FeatureSet',
                                 3: 1000, 4: 1, 5: 11,
                                 6: b'.ks.CppFeatures'})

  def test_cli(self):
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, 'stage0.py'), 'encode',
         os.path.join(SRC, 'orvane', 'kestrium', 'descriptor.kest')],
        check=True, capture_output=True, text=True).stdout
    self.assertEqual(bytes.fromhex(out.strip()),
                     de.encode_file(self.pool, self.desc))
    bad = subprocess.run(
        [sys.executable, os.path.join(HERE, 'stage0.py'), 'encode',
         'no/such/file.kest'], capture_output=True, text=True)
    self.assertEqual(bad.returncode, 1)
    self.assertIn('no/such/file.kest', bad.stderr)


class EncodingTest(unittest.TestCase):
  """Exact bytes of small files."""

  def test_whole_files(self):
    cases = [
        ('syntax = "kest2";\npackage p;\n'
         'message M {\n'
         '  optional int32 a = 1 [default = 0x10];\n'
         '  repeated sint32 r = 2 [packed = true];\n'
         '}\n',
         '0a06742e6b657374'                 # name "t.kest"
         '120170'                           # package "p"
         '2221' '0a014d'                    # message M
         '120d' '0a0161180120012805' '3a023136'   # a, default "16"
         '120d' '0a0172180220032811' '42021001'), # r, options packed
        ('syntax = "kest3";\nmessage M { optional int32 x = 1; }\n',
         '0a06742e6b657374'
         '2219' '0a014d'
         '120e' '0a0178180120012805' '4800' '880101'  # oneof 0, kest3_optional
         '4204' '0a025f78'                  # synthetic oneof "_x"
         '62056b65737433'),                 # syntax "kest3"
    ]
    for src, expected in cases:
      with self.subTest(src=src):
        self.assertEqual(encode(src).hex(), expected)

  def field_bytes(self, declaration, prelude=''):
    src = ('syntax = "kest2";\npackage p;\n' + prelude +
           'enum E { A = 0; B = 1; }\nmessage M {\n' + declaration + '\n}\n')
    pool, f = load(src)
    field = f.messages[0].fields[0]
    return de.encode_message(de._Copier(pool).field(field))

  def test_fields(self):
    cases = [
        ('optional bool f = 3 [edition_defaults = '
         '{ edition: EDITION_2023, value: "x" }];',
         '0a0166180320012808' '4209' 'a20106' '120178' '18e807'),
        ('optional E e = 4 [default = B];',
         '0a016518042001280e' '32042e702e45' '3a0142'),
        ('optional bytes b = 5 [default = "\\001\\n\'"];',
         '0a016218052001280c' '3a08' + '\\001\\n\\\''.encode().hex()),
        ('optional double d = 6 [default = 1e30];',
         '0a016418062001280' '1' '3a05' + b'1e+30'.hex()),
        ('optional float g = 7 [default = 0.1];',
         '0a016718072001280' '2' '3a03' + b'0.1'.hex()),
        ('optional int64 n = 8 [default = -5];',
         '0a016e180820012803' '3a022d35'),
        ('optional uint64 u = 9 [default = 18446744073709551615];',
         '0a0175180920012804' '3a14' + b'18446744073709551615'.hex()),
        ('optional string j = 10 [json_name = "jj"];',
         '0a016a180a20012809' '52026a6a'),
        ('repeated int32 t = 11 [deprecated = true, packed = false];',
         '0a0174180b20032805' '42041000' '1801'),
        ('optional M m = 12;', '0a016d180c2001280b' '32042e702e4d'),
        ('optional group G = 13 { optional int32 z = 1; }',
         '0a0167180d2001280a' '32062e702e4d2e47'),
    ]
    for declaration, expected in cases:
      with self.subTest(declaration=declaration):
        self.assertEqual(self.field_bytes(declaration).hex(), expected)

  def test_custom_options_and_source_retention(self):
    src = '''
      syntax = "kest2";
      package p;
      import "orvane/kestrium/descriptor.kest";
      extend orvane.kestrium.FieldOptions {
        optional int32 src = 50000 [retention = RETENTION_SOURCE];
        optional int32 run = 50001;
        optional Sub sub = 50002;
      }
      message Sub { optional int32 a = 1; optional int32 b = 2; }
      message M {
        optional int32 only_source = 1 [(src) = 1];
        optional int32 mixed = 2 [(src) = 1, (p.run) = 2, (.p.sub).b = 3,
                                  (sub).a = -1];
        extensions 100 to 199 [verification = UNVERIFIED];
        extensions 300 to 399 [verification = UNVERIFIED,
                               features.field_presence = EXPLICIT];
      }
    '''
    try:
      load(src)
      self.fail('features in a kest2 file must be rejected')
    except km.KestError as e:
      self.assertIn('Features are only valid under editions.', str(e))
    pool, f = load(src.replace(',\n                               '
                               'features.field_presence = EXPLICIT', ''))
    m = de.strip_source_retention(de.copy_file(pool, f)).get(
        'message_type')[1]
    only_source, mixed = m.get('field')
    self.assertFalse(only_source.has('options'))
    self.assertEqual(
        de.encode_message(mixed.get('options')).hex(),
        '88b518' '02'                          # (run) = 2
        '92b518' '0d' '08ffffffffffffffffff01' '1003')  # (sub) {a: -1 b: 3}
    ranges = m.get('extension_range')
    self.assertFalse(any(r.has('options') for r in ranges))

  def test_extension_and_message_set_ranges(self):
    src = '''
      package p;
      message M { extensions 10 to max; reserved 5 to max; }
      message S {
        option message_set_wire_format = true;
        extensions 4 to max;
      }
      enum E { A = 0; reserved 7 to max; reserved -3 to -1; }
      extend M { optional string s = 10; }
    '''
    pool, f = load(src)
    m, s = f.messages
    self.assertEqual([(r.start, r.end) for r in m.extension_ranges],
                     [(10, 536870912)])
    self.assertEqual(m.reserved_ranges, [(5, 536870912)])
    self.assertEqual([(r.start, r.end) for r in s.extension_ranges],
                     [(4, 2147483647)])
    self.assertEqual(f.enums[0].reserved_ranges,
                     [(7, 2147483647), (-3, -1)])
    x = dict((n, v) for n, _, v in read_wire(
        de.encode_message(de._Copier(pool).field(f.extensions[0]))))
    self.assertEqual(x[2], b'.p.M')
    self.assertEqual(x[3], 10)


class ParserTest(unittest.TestCase):

  def test_map_field(self):
    pool, f = load('syntax = "kest3";\n'
                   'message M { map<string, M> my_map = 1; }')
    m = f.messages[0]
    field = m.fields[0]
    entry = m.nested_types[0]
    self.assertEqual(entry.name, 'MyMapEntry')
    self.assertTrue(entry.is_map_entry)
    self.assertTrue(field.is_map)
    self.assertEqual(field.label, km.LABEL_REPEATED)
    self.assertEqual([(x.name, x.number, x.type) for x in entry.fields],
                     [('key', 1, km.TYPE_STRING),
                      ('value', 2, km.TYPE_MESSAGE)])
    self.assertIs(entry.fields[1].message_type, m)
    entry_bytes = de.encode_message(de._Copier(pool).message(entry))
    self.assertIn(bytes.fromhex('3a023801'), entry_bytes)  # map_entry: true

  def test_group_and_oneof(self):
    _, f = load('''
      syntax = "kest2";
      message M {
        optional group Result = 1 { required string url = 2; }
        oneof choice { int32 a = 3; string b = 4; }
        repeated int32 c = 5;
      }''')
    m = f.messages[0]
    result, a, b, c = m.fields
    self.assertEqual((result.name, result.type), ('result', km.TYPE_GROUP))
    self.assertIs(result.message_type, m.nested_types[0])
    self.assertEqual(m.nested_types[0].name, 'Result')
    self.assertEqual((a.oneof_index, b.oneof_index), (0, 0))
    self.assertEqual(m.oneofs[0].fields, [a, b])
    self.assertEqual(result.features['message_encoding'], 'DELIMITED')
    self.assertTrue(m.nested_types[0].fields[0].is_required)
    self.assertEqual([x.hasbit_mode for x in m.fields],
                     [km.HASBIT_TRUE, km.HASBIT_NONE, km.HASBIT_NONE,
                      km.HASBIT_HINT])

  def test_kest3_presence_and_synthetic_oneofs(self):
    _, f = load('''
      syntax = "kest3";
      message M {
        int32 plain = 1;
        optional int32 x = 2;
        M sub = 3;
        repeated int32 r = 4;
        int32 _x = 5;
        optional string y = 6;
      }''')
    m = f.messages[0]
    self.assertEqual([o.name for o in m.oneofs], ['X_x', '_y'])
    self.assertTrue(all(o.synthetic for o in m.oneofs))
    self.assertEqual([x.hasbit_mode for x in m.fields],
                     [km.HASBIT_HINT, km.HASBIT_TRUE, km.HASBIT_TRUE,
                      km.HASBIT_HINT, km.HASBIT_HINT, km.HASBIT_TRUE])
    self.assertEqual([x.has_presence for x in m.fields],
                     [False, True, True, False, False, True])
    self.assertTrue(m.fields[3].is_packed)
    self.assertTrue(m.fields[5].requires_utf8_validation)

  def test_field_names(self):
    _, f = load('syntax = "kest3";\nenum E { Z = 0; }\nmessage M {\n'
                '  int32 foo_bar = 1; int32 Foo_bar = 2; int32 _foo_ = 3;\n'
                '  int32 j = 4 [json_name = "J"]; E e = 5;\n}')
    names = [(x.lowercase_name, x.camelcase_name, x.effective_json_name)
             for x in f.messages[0].fields]
    self.assertEqual(names[:4], [('foo_bar', 'fooBar', 'fooBar'),
                                 ('foo_bar', 'fooBar', 'FooBar'),
                                 ('_foo_', 'foo', 'Foo'),
                                 ('j', 'j', 'J')])
    e = f.messages[0].fields[4]
    self.assertFalse(e.legacy_enum_field_treated_as_closed)
    self.assertFalse(e.enum_type.is_closed)
    _, f = load('enum E { Z = 0; }\nmessage M { optional E e = 1; }')
    self.assertTrue(f.messages[0].fields[0].legacy_enum_field_treated_as_closed)

  def test_editions(self):
    _, f = load('''
      edition = "2023";
      option features.field_presence = IMPLICIT;
      message M {
        int32 a = 1;
        int32 b = 2 [features.field_presence = EXPLICIT];
        repeated int32 c = 3 [features.repeated_field_encoding = EXPANDED];
      }''')
    a, b, c = f.messages[0].fields
    self.assertEqual(f.edition, km.EDITION_2023)
    self.assertEqual((a.hasbit_mode, b.hasbit_mode),
                     (km.HASBIT_HINT, km.HASBIT_TRUE))
    self.assertFalse(c.is_packed)
    self.assertEqual(b.declared_features, {'field_presence': 'EXPLICIT'})
    _, f = load('edition = "2024";\n'
                'import "orvane/kestrium/cpp_features.kest";\n'
                'option features.(ks.cpp).string_type = CORD;\n'
                'message M { string s = 1; repeated bytes b = 2;'
                ' bytes c = 3; }')
    s, b, c = f.messages[0].fields
    self.assertEqual([x.cpp_string_type for x in (s, b, c)],
                     ['STRING', 'STRING', 'CORD'])
    records = read_wire(encode('edition = "2024"; message M {}'))
    self.assertIn((12, 2, b'editions'), records)
    self.assertIn((14, 0, 1001), records)

  def test_string_forms(self):
    # Adjacent literals join; escapes decode to bytes.
    _, f = load('syntax = "kes" \'t2\';\npackage p;\n'
                'option java_package = "a\\x41\\101\\u00e9";')
    self.assertEqual(f.syntax, 'kest2')
    self.assertEqual(f.options.get('java_package'), 'aAA\u00e9')
    self.assertEqual(kest_parse.unescape_string('"\\ud83d\\ude00"'),
                     b'\xf0\x9f\x98\x80')
    self.assertEqual(kest_parse.simple_dtoa(-0.0), '-0')
    self.assertEqual(kest_parse.simple_dtoa(0.1), '0.1')

  def test_errors(self):
    nest = ''.join('message M%d {' % i for i in range(32)) + '}' * 32
    cases = [
        ('edition = "KEST2";', 'Unknown edition "KEST2".'),
        ('edition = "2025";', 'Unknown edition "2025".'),
        ('syntax = "kest9";', 'Unrecognized syntax identifier "kest9".'),
        ('message M { optional group foo = 1 {} }',
         'Group names must start with a capital letter.'),
        ('message M { oneof o { map<int32, int32> m = 1; } }',
         'Map fields are not allowed in oneofs.'),
        ('message M { repeated map<int32, int32> m = 1; }',
         'Field labels (required/optional/repeated) are not allowed on map '
         'fields.'),
        ('message M { optional uint32 u = 1 [default = -1]; }',
         "Unsigned field can't have negative default value."),
        ('message M { optional int32 i = 1 [default = 2147483648]; }',
         'Integer out of range.'),
        ('message M { extensions 2147483647; }', 'Field number out of bounds.'),
        ('message M { int32 a = 1; }',
         'Expected "required", "optional", or "repeated".'),
        (nest, 'Reached maximum recursion limit for nested messages.'),
        ('enum E { option allow_alias = false; A = 0; }',
         '"E" declares \'option allow_alias = false;\''),
        ('enum E { option allow_alias = true; A = 0; B = 1; }',
         'no enum values share field numbers'),
        ('message M { option map_entry = true; }',
         'map_entry should not be set explicitly.'),
        ('message M { optional Missing m = 1; }', '"Missing" is not defined.'),
        ('message M { optional orvane.kestrium.FieldOptions o = 1; }',
         '"orvane.kestrium.FieldOptions" seems to be defined in '
         '"orvane/kestrium/descriptor.kest", which is not imported by '
         '"t.kest".'),
        ('message A { message B {} }\n'
         'message M { message A {} optional A.B x = 1; }',
         '"A.B" is resolved to "M.A.B", which is not defined.'),
        ('enum A { X = 0; }\nenum B { X = 1; }',
         'Note that enum values use C++ scoping rules'),
        ('message M { optional int32 a = 1; optional int32 b = 1; }',
         'Field number 1 has already been used in "M" by field "a".'),
        ('message M { reserved 3; optional int32 a = 3; }',
         'Field "a" uses reserved number 3.'),
        ('option java_package = "a";\noption java_package = "b";',
         'Option "java_package" was already set.'),
        ('option no_such = 1;',
         'Option field "no_such" is not a field or extension of message '
         '"FileOptions".'),
        ('option (no.such) = 1;', 'Option "(no.such)" unknown.'),
        ('option optimize_for = FAST;',
         'Enum type "orvane.kestrium.FileOptions.OptimizeMode" has no value '
         'named "FAST" for option "optimize_for".'),
        ('option cc_enable_arenas = 1;',
         'Value must be identifier for boolean option "cc_enable_arenas".'),
        ('message M { optional int32 a = 1 [deprecated = -foo]; }',
         "Identifier after '-' symbol must be inf or nan."),
        ('message M { optional int32 a = 1 [edition_defaults = { bogus: 1 }];'
         ' }', 'Error while parsing option value for "edition_defaults": '
         'Message type "orvane.kestrium.FieldOptions.EditionDefault" has no '
         'field named "bogus".'),
        ('}', 'Unmatched "}".'),
        ('service S {}', 'Services are not supported'),
        ('message M { optional int32 a = 1 [default = 1 }',
         'Expected "]".'),
        ('message M { optional string s = 1 [default = "abc]; }\n}',
         'Multiline strings are not allowed.'),
        ('/* never closed', 'End-of-file inside block comment.'),
        ('message M { optional int32 a = 1 }', 'Expected ";".'),
    ]
    for src, expected in cases:
      with self.subTest(src=src[:60]):
        with self.assertRaises(km.KestError) as ctx:
          load(src)
        self.assertIn(expected, str(ctx.exception))

  def test_error_position(self):
    with self.assertRaises(km.KestError) as ctx:
      load('syntax = "kest2";\nmessage M {\n  optional Missing m = 1;\n}\n')
    self.assertTrue(str(ctx.exception).startswith('t.kest:3:'))


def validate_enum(value, data):
  """The parser's ValidateEnum over words from generate_enum_data."""
  run_start = data[0] & 0xFFFF
  if run_start >= 0x8000:
    run_start -= 0x10000
  run_length = data[0] >> 16
  adjusted = value - run_start
  if 0 <= adjusted < run_length:
    return True
  bitmap_bits = data[1] & 0xFFFF
  pos = adjusted - run_length
  if 0 <= pos < bitmap_bits:
    return bool((data[2 + pos // 32] >> (pos % 32)) & 1)
  count = data[1] >> 16
  base = 2 + bitmap_bits // 32
  i = 0
  while i < count:
    element = data[base + i]
    if element >= 1 << 31:
      element -= 1 << 32
    if value == element:
      return True
    i = 2 * i + 1 + (1 if value > element else 0)
  return False


class CppWriterTest(unittest.TestCase):
  """The C++ class writer."""

  def writer(self, text, name='t.kest'):
    pool, f = load(text, name)
    return cw.FileWriter(pool, f)

  def test_names(self):
    self.assertEqual(cw.identifier_form('a/b-c.kest.ks.h'),
                     'a_2fb_2dc_2ekest_2eks_2eh')
    w = self.writer('package p.q;\nmessage Clear { optional int32 class = 1;'
                    ' optional int32 descriptor = 2; }\n'
                    'message Outer { message Inner {} }')
    names = [m.cls for m in w.messages]
    self.assertEqual(names, ['Clear_', 'Outer', 'Outer_Inner'])
    self.assertEqual([fi.name for fi in w.messages[0].fields],
                     ['class_', 'descriptor_'])
    header = w.header()
    self.assertIn('namespace p {\nnamespace q {', header)
    self.assertIn('kClassFieldNumber = 1,', header)
    self.assertIn('using Inner = Outer_Inner;', header)

  def test_message_fields_of_imported_types(self):
    w = self.writer('package p;\nimport "orvane/kestrium/descriptor.kest";\n'
                    'message M { optional orvane.kestrium.FileDescriptorKest f'
                    ' = 1; optional N n = 2; }\nmessage N {}')
    source = w.source()
    # The imported type's default instance by address (its type is
    # incomplete here), this file's through its union member.
    self.assertIn('&::orvane::kestrium::_FileDescriptorKest_default_instance_}',
                  source)
    self.assertIn('&::p::_N_default_instance_._instance}', source)
    self.assertIn('#include "orvane/kestrium/descriptor.ks.h"', w.header())

  def test_plugin_header_undefines_major_and_minor(self):
    pool = kest_link.Pool([SRC])
    f = pool.load('orvane/kestrium/compiler/plugin.kest')
    header = cw.FileWriter(pool, f).header()
    block = ('#ifdef major\n#undef major\n#endif  // major\n'
             '#ifdef minor\n#undef minor\n#endif  // minor\n')
    self.assertIn(block, header)
    # Before the first declaration that could meet the macros.
    self.assertLess(header.index(block), header.index('struct '))
    self.assertNotIn('#undef', self.writer('message M {}').header())

  def test_layout_without_padding_and_hasbits_in_storage_order(self):
    w = self.writer('message M { optional int32 a = 1; optional int64 b = 2;'
                    ' optional bool c = 3; optional int32 d = 4;'
                    ' optional string s = 5; repeated int32 r = 6; }')
    mi = w.messages[0]
    self.assertEqual([fi.f.name for fi in mi.storage],
                     ['r', 's', 'b', 'a', 'd', 'c'])
    self.assertEqual([fi.hasbit for fi in mi.storage], [0, 1, 2, 3, 4, 5])
    self.assertIn('HasBits<1> _has_bits_;', w.header())

  def test_33_fields_with_presence_need_two_words(self):
    fields = ' '.join('optional int32 f%d = %d;' % (i, i)
                      for i in range(1, 34))
    w = self.writer('message M { %s }' % fields)
    self.assertIn('HasBits<2> _has_bits_;', w.header())
    self.assertIn('_impl_._has_bits_[1] |= 0x00000001u;', w.header())

  def test_extension_ranges_are_serialized_in_number_order(self):
    w = self.writer('message M { optional int32 a = 1; optional int32 b = 200;'
                    ' extensions 100 to 199; }')
    src = w.source()
    body = src[src.index('M::_InternalSerialize'):]
    first = body.index('// a')
    ext = body.index('_extensions_._InternalSerialize(')
    last = body.index('// b')
    self.assertLess(first, ext)
    self.assertLess(ext, last)
    self.assertIn('&default_instance(), 100, 200, target, stream)', body)

  def test_lookup_blocks(self):
    cases = [
        ([1, 2, 32], []),
        ([100, 200], [(100, [[0xFFFE, 0]]), (200, [[0xFFFE, 1]])]),
        ([100, 150], [(100, [[0xFFFE, 0], [0xFFFF, 1], [0xFFFF, 1],
                             [0xFFFB, 1]])]),
        ([1, 33, 34, 999], [(33, [[0xFFFC, 1]]), (999, [[0xFFFE, 3]])]),
    ]
    for numbers, expected in cases:
      with self.subTest(numbers=numbers):
        fields = ' '.join('optional int32 f%d = %d;' % (n, n)
                          for n in numbers)
        w = self.writer('message M { %s }' % fields)
        blocks = w.lookup_blocks(w.messages[0])
        self.assertEqual(blocks, expected)

  def test_type_cards(self):
    w = self.writer('enum E { A = 0; B = 1; }\nenum S { X = 0; Y = 5; }\n'
                    'message M { optional int32 i = 1; optional string s = 2;'
                    ' repeated string rs = 3; optional M m = 4;'
                    ' repeated int32 p = 5 [packed = true];'
                    ' optional E e = 6; optional S x = 7;'
                    ' optional sint64 z = 8; optional bytes b = 9; }')
    cards = {fi.f.name: fi.type_card_text() for fi in w.messages[0].fields}
    self.assertEqual(cards, {
        'i': '::_fl::kFcOptional | ::_fl::kInt32',
        's': '::_fl::kFcOptional | ::_fl::kBytes | ::_fl::kRepAString',
        'rs': '::_fl::kFcRepeated | ::_fl::kBytes | ::_fl::kRepSString',
        'm': '::_fl::kFcOptional | ::_fl::kMessage | ::_fl::kTvDefault',
        'p': '::_fl::kFcRepeated | ::_fl::kPackedInt32',
        'e': '::_fl::kFcOptional | ::_fl::kEnumRange',
        'x': '::_fl::kFcOptional | ::_fl::kEnum',
        'z': '::_fl::kFcOptional | ::_fl::kSInt64',
        'b': '::_fl::kFcOptional | ::_fl::kBytes | ::_fl::kRepAString',
    })

  def test_enum_ranges_and_validation_data(self):
    self.assertEqual(cw.enum_range(self.writer(
        'enum E { A = 1; B = 2; C = 3; }').enums[0]), (1, 3))
    self.assertEqual(cw.enum_range(self.writer(
        'enum E { B = 2; A = 1; C = 0; }').enums[0]), (0, 2))
    self.assertIsNone(cw.enum_range(self.writer(
        'enum E { A = 0; C = 2; D = 3; }').enums[0]))
    value_sets = [
        [0, 2, 3],
        [0, 1, 2, 900, 998, 999, 1000, 1001, 99997, 99998, 99999,
         2147483647],
        [-70000, -5, -4, 10, 11, 12, 40, 100000],
        list(range(-3, 40, 3)),
        [-2147483648, 0],
    ]
    for values in value_sets:
      with self.subTest(values=values[:4]):
        data = cw.generate_enum_data(sorted(values))
        present = set(values)
        probes = set(values) | {v + d for v in values for d in (-1, 1)}
        for v in probes:
          if -2147483648 <= v <= 2147483647:
            self.assertEqual(validate_enum(v, data), v in present, v)

  def test_enum_constants(self):
    w = self.writer('message Outer { enum Color { RED = 0; BLUE = 1; } }\n'
                    'enum Color { GREEN = 0; }')
    header = w.header()
    self.assertIn('Outer_Color_RED = 0,', header)
    self.assertIn('Outer_Color_Color_MIN', header)
    self.assertIn('Outer_Color_Color_ARRAYSIZE = 1 + 1;', header)
    self.assertIn('Color_MIN', header)
    self.assertIn('static constexpr Color RED = Outer_Color_RED;', header)

  def test_no_initialization_check_without_required_fields(self):
    w = self.writer('message A { optional B b = 1; }\n'
                    'message B { optional int32 x = 1; }\n'
                    'message C { required int32 y = 1; }\n'
                    'message D { repeated C c = 1; }')
    src = w.source()
    self.assertIn('nullptr,  // the required-field check', src.split(
        'A::InternalGenerateClassData_')[1].split('}')[0])
    self.assertIn('&D::IsInitializedImpl', src)

  def test_reflection_tables_follow_the_assignment_walk(self):
    # Messages after their nested messages, each followed by its enums;
    # top-level enums last.
    w = self.writer('enum T { U = 0; }\n'
                    'message A { message N { enum E { Z = 0; } '
                    'optional int32 x = 1; }\n'
                    '  enum F { Y = 0; } optional string s = 1; '
                    'repeated int32 r = 2; extensions 10 to 20; }\n'
                    'message Z {}\n', name='w.kest')
    self.assertEqual([mi.cls for mi in w.schema_order], ['A_N', 'A', 'Z'])
    self.assertEqual([e.name for e in w.enum_order], ['E', 'F', 'T'])
    src = w.source()
    header = w.header()
    # Entries: A_N = flags, has-bits, position, x, its index (5 words);
    # A = flags, has-bits, extensions, position, s, r, 2 indices (8 words);
    # Z = flags only.
    self.assertIn('static const ::_ksi::MigrationSchema schemas[] = {\n'
                  '    {0, sizeof(::A_N)},\n'
                  '    {5, sizeof(::A)},\n'
                  '    {13, sizeof(::Z)},\n};', src)
    self.assertIn('    6,  // has-bit indices, from the entry\'s start\n'
                  '    KESTRIUM_FIELD_OFFSET(::A, _impl_.s_),\n'
                  '    KESTRIUM_FIELD_OFFSET(::A, _impl_.r_),\n'
                  '    1, 0,\n', src)
    self.assertIn('const ::_ks::EnumDescriptor* A_F_descriptor() {\n'
                  '  ::_ksi::AssignDescriptors(&descriptor_table_w_2ekest);\n'
                  '  return file_level_enum_descriptors_w_2ekest[1];\n}', src)
    self.assertEqual(header.count(
        'KESTRIUM_INTERNAL_EXPORT_w_2ekest const '
        '::orvane::kestrium::EnumDescriptor* '), 3)
    self.assertIn('kFileAdded = (::_ksi::AddDescriptors('
                  '&descriptor_table_w_2ekest), true);', src)
    # Full bases; the field-less message takes the zero-fields base.
    self.assertIn('A final : public ::orvane::kestrium::Message\n', header)
    self.assertIn('Z final : public '
                  '::orvane::kestrium::internal::ZeroFieldsBase', header)
    self.assertIn('::_ksi::TcParser::GenericFallback,', src)
    self.assertNotIn('GenericFallbackLite', src)

  def test_imports_are_the_tables_dependencies(self):
    pool = kest_link.Pool([SRC])
    pool.load_text(b'syntax = "kest2";\nmessage D {}\n', 'd.kest')
    f = pool.load_text(b'syntax = "kest2";\nimport "d.kest";\n'
                       b'message M { optional int32 i = 1; }\n', 'm.kest')
    src = cw.FileWriter(pool, f).source()
    self.assertIn('static const ::_ksi::DescriptorTable* const '
                  'descriptor_table_m_2ekest_deps[1] = {\n'
                  '    &::descriptor_table_d_2ekest,\n};', src)

  def test_copies_from_inside_go_through_a_temporary(self):
    # A and B hold each other; D leads to them but is not held by them; C
    # holds no message.
    w = self.writer('message A { optional B b = 1; optional C c = 2; }\n'
                    'message B { repeated A a = 1; }\n'
                    'message C { optional int32 x = 1; }\n'
                    'message D { optional A a = 1; }')
    by_name = {mi.cls: mi for mi in w.messages}
    self.assertEqual({n: (mi.self_holding, mi.holder)
                      for n, mi in by_name.items()},
                     {'A': (True, True), 'B': (True, True),
                      'C': (False, False), 'D': (False, False)})
    src = w.source()
    copy = src[src.index('void A::CopyFrom('):]
    copy = copy[:copy.index('\n}\n')]
    self.assertIn('if (_InternalHolds(&from)) {', copy)
    holds = src[src.index('bool A::_InternalHolds('):]
    holds = holds[:holds.index('\n}\n')]
    self.assertIn('_impl_.b_->_InternalHolds(candidate)', holds)
    self.assertNotIn('c_', holds)
    self.assertNotIn('D::_InternalHolds', src)

  def test_set_allocated_adopts_heap_submessages(self):
    w = self.writer('message M { optional M m = 1; }')
    header = w.header()
    body = header[header.index('inline void M::set_allocated_m('):]
    body = body[:body.index('\n}\n')]
    self.assertIn('message_arena->Own(value);', body)
    self.assertNotIn('delete value', body)

  def test_unsupported_elements_are_rejected(self):
    cases = [
        'message M { oneof o { int32 a = 1; } }',
        'message M { map<int32, int32> m = 1; }',
        'message M { optional group G = 1 { optional int32 a = 2; } }',
        'message M { optional string s = 1 [default = "x"]; }',
        'syntax = "kest3";\nmessage M { int32 a = 1; }',
    ]
    for text in cases:
      with self.subTest(text=text):
        with self.assertRaises(cw.WriterError):
          self.writer(text)


if __name__ == '__main__':
  unittest.main()
