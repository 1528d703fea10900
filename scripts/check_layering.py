#!/usr/bin/env python3
"""Fails when a source file includes a module above its own or a sibling at the same level.

Usage: check_layering.py [SOURCE_DIR]. Prints each offending include as FILE:LINE -> HEADER.
"""
import pathlib
import re
import sys

# Lower numbers sit lower; modules on one level are siblings and must not include each other.
LEVELS = {
    "text": 0,
    "platform": 1,
    "model": 2, "exec": 2,
    "readers": 3,
    "agent": 4, "ui": 4,
    "app": 5,
    "tools/client": 6, "tools/launchctl": 6, "tools/icon": 6,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(relative):
    parts = pathlib.PurePosixPath(relative).parts
    for length in (2, 1):
        name = "/".join(parts[:length])
        if name in LEVELS:
            return name
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    offences = []
    checked = 0
    # Tests, benchmarks and fuzz targets may reach anything, so only the modules are walked.
    files = sorted({path for module in LEVELS for path in (root / module).rglob("*")
                    if path.suffix in (".h", ".cpp") and path.is_file()})
    for path in files:
        relative = path.relative_to(root).as_posix()
        own = module_of(relative)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = module_of(match.group(1))
            if target is None:
                continue  # headers the build generates
            checked += 1
            if target != own and LEVELS[target] >= LEVELS[own]:
                offences.append(f"{relative}:{number} -> {match.group(1)} ({own} may not include {target})")
    for offence in offences:
        print(offence)
    print(f"{checked} project includes checked, {len(offences)} pointing up or sideways")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
