#!/usr/bin/env python3
"""callgrind_share.py - shares of a callgrind profile by library.

Usage: callgrind_share.py CALLGRIND_OUT [FUNCTION]

For each library, the inclusive cost of its functions as called from outside
it (calls inside the library are not counted twice), as a share of all
collected cost. Prints a JSON object {library: share, ..., "total_ir": n}.
The run collects only inside the function under test (--toggle-collect), so
the total is that function's inclusive cost. With FUNCTION (the start of its
name as callgrind writes it), also the calls made to it ("calls") and the
collected cost per call ("ir_per_call").
"""
import json
import re
import sys

LIBRARIES = {
    "json-c": re.compile(r"libjson-c\.so"),
    "lua": re.compile(r"liblua5\.1"),
    "libc": re.compile(r"libc\.so|libc-"),
    "utils": re.compile(r"libutils\.so"),
}


def resolve(table, value):
    """Callgrind name compression: "(id) name" defines, "(id)" refers."""
    m = re.match(r"\((\d+)\)(?: (.*))?$", value)
    if not m:
        return value
    if m.group(2) is not None:
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), value)


def library_of(obj):
    for name, pattern in LIBRARIES.items():
        if pattern.search(obj or ""):
            return name
    return None


def shares(path, function=None):
    objs, fns = {}, {}
    cur_ob = None
    callee_ob = None
    callee_fn = None
    pending_call = False
    total = 0
    calls = 0
    inclusive = {name: 0 for name in LIBRARIES}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if pending_call:
                pending_call = False
                parts = line.split()
                if len(parts) >= 2:
                    cost = int(parts[1])
                    caller, callee = library_of(cur_ob), library_of(callee_ob or cur_ob)
                    if callee and callee != caller:
                        inclusive[callee] += cost
                callee_ob = None
                continue
            if line.startswith("ob="):
                cur_ob = resolve(objs, line[3:])
            elif line.startswith("cob="):
                callee_ob = resolve(objs, line[4:])
            elif line.startswith("fn="):
                resolve(fns, line[3:])
            elif line.startswith("cfn="):
                callee_fn = resolve(fns, line[4:])
            elif line.startswith("calls="):
                pending_call = True
                if function and callee_fn and callee_fn.startswith(function):
                    calls += int(line[6:].split()[0])
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1]))
    result = {name: (cost / total if total else 0.0) for name, cost in inclusive.items()}
    result["total_ir"] = total
    if function:
        result["calls"] = calls
        result["ir_per_call"] = total / calls if calls else 0.0
    return result


if __name__ == "__main__":
    print(json.dumps(shares(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)))
