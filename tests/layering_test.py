#!/usr/bin/env python3
"""Fails when a file under src/ includes a layer above its own.

The order of the layers is the one the build adds them in: the `foreach(layer ...)` list of
the top CMakeLists.txt, lowest first. A directory may include itself and the layers before it;
a directory of src/ that the list does not name is a failure too, so that a new one gets its
place in the order.
"""
import pathlib
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)
LAYERS = re.compile(r'foreach\(layer ([^)]*)\)')


def layer_order(root):
    found = LAYERS.search((root / 'CMakeLists.txt').read_text())
    if not found:
        sys.exit('layering: no foreach(layer ...) list in CMakeLists.txt')
    return found.group(1).split()


def violations(root):
    order = layer_order(root)
    rank = {name: i for i, name in enumerate(order)}
    problems = []
    src = root / 'src'
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rank:
            problems.append(f'src/{folder.name}: not in the layer list {order}')
    for path in sorted(src.rglob('*')):
        if path.suffix not in ('.h', '.cpp') or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        if own not in rank:
            continue
        text = path.read_text(errors='replace')
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if target in rank and rank[target] > rank[own]:
                line = text.count('\n', 0, match.start()) + 1
                problems.append(f'{path.relative_to(root)}:{line}: {own} includes {target}, '
                                f'a layer above it')
    return problems


def self_test():
    # The check itself must catch an upward include, and accept a downward one.
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        (root / 'CMakeLists.txt').write_text('foreach(layer core mail app)\n')
        for name, text in {'core/a.h': '#include "mail/b.h"\n', 'mail/b.h': '#include "core/c.h"\n',
                           'app/d.cpp': '#include "mail/b.h"\n#include <vector>\n'}.items():
            path = root / 'src' / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        found = violations(root)
        assert found == ['src/core/a.h:1: core includes mail, a layer above it'], found
        (root / 'src' / 'stray').mkdir()
        assert any('src/stray' in p for p in violations(root))


def main():
    self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.').resolve()
    problems = violations(root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f'layering: {" < ".join(layer_order(root))}: no upward include')
    return 0


if __name__ == '__main__':
    sys.exit(main())
