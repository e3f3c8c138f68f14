#!/usr/bin/env python3
"""Stage-0 generator of the runtime's own schema classes (front end).

Reads the runtime's .kest files with a small parser of the language subset
they use and writes what the generated classes embed.

  stage0.py encode FILE.kest    the file's serialized FileDescriptorKest, hex
  stage0.py defaults            the compiled FeatureSetDefaults of the
                                feature definitions, hex
  stage0.py generate [--out DIR] FILE.kest...
                                the C++ classes FILE.ks.h and FILE.ks.cc,
                                written under DIR (default: the first root)

FILE.kest is named by its path relative to an import root (the repository's
src/ unless --root is given); a path that lies under a root is converted.
Errors print as FILE:LINE:COLUMN: MESSAGE and exit with status 1.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cpp_writer  # noqa: E402
import descriptor_encode  # noqa: E402
import kest_link  # noqa: E402
import kest_model  # noqa: E402

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
DEFAULT_ROOT = os.path.join(REPO_ROOT, 'src')


def file_name_for(path, roots):
  """The import name of `path`: relative to the first root holding it."""
  if os.path.exists(path):
    full = os.path.abspath(path)
    for root in roots:
      root = os.path.abspath(root)
      if full.startswith(root + os.sep):
        return os.path.relpath(full, root).replace(os.sep, '/')
  return path.replace(os.sep, '/')


def main(argv):
  ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
  ap.add_argument('--root', action='append',
                  help='import root (repeatable; default: the repo\'s src/)')
  ap.add_argument('-v', '--verbose', action='store_true',
                  help='also print the parser\'s warnings')
  sub = ap.add_subparsers(dest='command', required=True)
  enc = sub.add_parser('encode', help='print the serialized '
                       'FileDescriptorKest of a file as hex')
  enc.add_argument('file')
  sub.add_parser('defaults', help='print the compiled FeatureSetDefaults '
                 'as hex')
  gen = sub.add_parser('generate', help='write the C++ classes of files')
  gen.add_argument('--out', help='output root (default: the first import '
                   'root)')
  gen.add_argument('files', nargs='+')
  args = ap.parse_args(argv)

  roots = args.root or [DEFAULT_ROOT]
  pool = kest_link.Pool(roots)
  try:
    if args.command == 'encode':
      name = file_name_for(args.file, roots)
      if pool.find(name) is None and os.path.isfile(args.file):
        with open(args.file, 'rb') as fp:
          f = pool.load_text(fp.read(), name)
      else:
        f = pool.load(name)
      data = descriptor_encode.encode_file(pool, f)
    elif args.command == 'generate':
      out_root = args.out or roots[0]
      for path in args.files:
        f = pool.load(file_name_for(path, roots))
        writer = cpp_writer.FileWriter(pool, f)
        base = os.path.join(out_root, writer.base)
        os.makedirs(os.path.dirname(base) or '.', exist_ok=True)
        for suffix, text in (('.ks.h', writer.header()),
                             ('.ks.cc', writer.source())):
          with open(base + suffix, 'w', encoding='utf-8') as fp:
            fp.write(text)
      return 0
    else:
      pool.load(kest_link.CPP_FEATURES_FILE)
      data = descriptor_encode.encode_message(pool.feature_set_defaults())
  except (kest_model.KestError, cpp_writer.WriterError) as e:
    print(e, file=sys.stderr)
    return 1
  if args.verbose:
    for w in pool.warnings:
      print('warning: ' + w, file=sys.stderr)
  print(data.hex())
  return 0


if __name__ == '__main__':
  sys.exit(main(sys.argv[1:]))
