"""size_breakdown.py MAP [TOP]

Where the bytes of a static executable go, from the GNU ld link map
(-Wl,-Map=MAP): every input section the link kept in a section that is loaded
(code, read-only data, data, unwind tables; not .bss, which takes no room in
the file, and not symbols or debug information, which strip removes), summed
per library and per object. Prints two markdown tables: the libraries, and the
TOP largest objects (default 25)."""

import collections
import os
import re
import sys

# Output sections that take no room in the file or that strip removes.
SKIP = re.compile(r"^\.(bss|tbss|debug|comment|note\.GNU-stack|gnu\.warning|stab|symtab|strtab)")
ENTRY = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")


def owner(path):
    """(library, object) of an input file named in the map."""
    m = re.match(r"^(.*?\.a)\((.*)\)$", path)
    if m:
        return os.path.basename(m.group(1)), m.group(2)
    return "(objects of the link)", os.path.basename(path)


def library_name(lib):
    names = {"libagent_messaging.a": "ours: messaging", "libagent_install.a": "ours: install",
             "libagent_inspect.a": "ours: inspect", "libagent_core.a": "ours: agent",
             "libagent_common.a": "ours: common", "libboost_net.a": "Boost.Asio/Beast (compiled here)"}
    return names.get(lib, lib)


def main():
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    libs = collections.Counter()
    objects = collections.Counter()
    with open(path, errors="replace") as f:
        lines = f.read().split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("Linker script and memory map"))
    output = None
    pending = None  # an input section name on a line of its own
    for line in lines[start:]:
        if line.startswith(".") or (line and not line[0].isspace()):
            output = line.split()[0]
            pending = None
            continue
        if output is None or SKIP.match(output):
            continue
        m = ENTRY.match(line)
        if m and pending is not None:
            size, where = int(m.group(1), 16), m.group(2)
        else:
            parts = line.split()
            if len(parts) == 1 and parts[0].startswith("."):
                pending = parts[0]
                continue
            if len(parts) < 4 or not parts[0].startswith(".") or not parts[1].startswith("0x"):
                pending = None
                continue
            size, where = int(parts[2], 16), " ".join(parts[3:])
        pending = None
        if size == 0 or where.startswith("*"):
            continue
        lib, obj = owner(where)
        libs[library_name(lib)] += size
        objects["%s(%s)" % (lib, obj)] += size
    total = sum(libs.values())
    print("| library | bytes | share |")
    print("|---|---:|---:|")
    for lib, size in libs.most_common():
        print("| %s | %s | %.1f%% |" % (lib, "{:,}".format(size), 100.0 * size / total))
    print("| total of the loaded sections | %s | |" % "{:,}".format(total))
    print()
    print("| object | bytes |")
    print("|---|---:|")
    for obj, size in objects.most_common(top):
        print("| %s | %s |" % (obj, "{:,}".format(size)))


if __name__ == "__main__":
    main()
