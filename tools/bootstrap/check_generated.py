#!/usr/bin/env python3
"""Fails when the checked-in classes of the runtime's own schemas differ
from what the stage-0 generator writes from the checked-in .kest files.

Regenerates them into a temporary directory and compares byte for byte;
on a difference prints a unified diff (the first lines) and the command
that brings the checked-in files up to date.
"""

import difflib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SRC = os.path.join(REPO, 'src')
SCHEMAS = ['orvane/kestrium/descriptor.kest',
           'orvane/kestrium/cpp_features.kest',
           'orvane/kestrium/compiler/plugin.kest']
OUTPUTS = [s[:-len('.kest')] + suffix for s in SCHEMAS
           for suffix in ('.ks.h', '.ks.cc')]


def main():
  with tempfile.TemporaryDirectory() as tmp:
    cmd = [sys.executable, os.path.join(HERE, 'stage0.py'), 'generate',
           '--out', tmp] + [os.path.join(SRC, s) for s in SCHEMAS]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
      sys.stderr.write(result.stderr)
      print('stage-0 generation failed')
      return 1
    stale = []
    for name in OUTPUTS:
      with open(os.path.join(tmp, name), encoding='utf-8') as fp:
        fresh = fp.read()
      try:
        with open(os.path.join(SRC, name), encoding='utf-8') as fp:
          checked_in = fp.read()
      except FileNotFoundError:
        checked_in = ''
      if fresh != checked_in:
        stale.append(name)
        diff = difflib.unified_diff(
            checked_in.splitlines(True), fresh.splitlines(True),
            'checked-in/' + name, 'generated/' + name)
        sys.stdout.writelines(list(diff)[:40])
  if stale:
    print('\nout of date: %s\nregenerate with: python3 '
          'tools/bootstrap/stage0.py generate %s' %
          (', '.join(stale), ' '.join('src/' + s for s in SCHEMAS)))
    return 1
  return 0


if __name__ == '__main__':
  sys.exit(main())
