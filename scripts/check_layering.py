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


# Folders whose code may reach anything and that no module may include.
UNLAYERED = {"tests", "bench", "fuzz"}


def holds_sources(folder):
    return any(path.suffix in (".h", ".cpp") for path in folder.rglob("*"))


def unplaced_folders(root):
    """Source folders the table does not place, so that a new one cannot slip past the check."""
    folders = []
    for folder in sorted(root.iterdir()):
        name = folder.name
        if not folder.is_dir() or name.startswith(".") or name.startswith("build") or name in UNLAYERED:
            continue
        candidates = sorted(folder.iterdir()) if name == "tools" else [folder]
        for candidate in candidates:
            relative = candidate.relative_to(root).as_posix()
            if candidate.is_dir() and relative not in LEVELS and holds_sources(candidate):
                folders.append(f"{relative}/ holds sources but has no level")
    return folders


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    offences = unplaced_folders(root)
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
            header = match.group(1)
            target = module_of(header)
            if target is None:
                if pathlib.PurePosixPath(header).parts[0] in UNLAYERED or (root / header).exists():
                    offences.append(f"{relative}:{number} -> {header} (outside every module)")
                continue  # otherwise a header the build generates
            checked += 1
            if target != own and LEVELS[target] >= LEVELS[own]:
                offences.append(f"{relative}:{number} -> {match.group(1)} ({own} may not include {target})")
    for offence in offences:
        print(offence)
    print(f"{checked} project includes checked; {len(offences)} problems")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
