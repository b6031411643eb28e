#!/usr/bin/env python3
"""Reads the ubus calls that init scripts made (one "call service METHOD
JSON" per line, as the recording ubus writes them) and checks each message
against what procd accepts, read from procd's own source: the method is one
procd's service object registers (UBUS_METHOD), every attribute of the
message and of each instance has a policy entry there, with the JSON type
that the policy's blobmsg type takes; respawn and command are lists of
strings (procd runs atoi on each respawn value).

    procd_messages.py PROCD_SRC CALLS check
        prints every fault, exit status 1 if there is one
    procd_messages.py PROCD_SRC CALLS get N KEY...
        the value at KEY... of call N (1 = first; -1 = last) as compact JSON,
        with the method as KEY "method"; "null" when absent
"""
import json
import re
import sys

JSON_TYPES = {
    "BLOBMSG_TYPE_STRING": str,
    "BLOBMSG_TYPE_INT32": int,
    "BLOBMSG_TYPE_BOOL": bool,
    "BLOBMSG_TYPE_ARRAY": list,
    "BLOBMSG_TYPE_TABLE": dict,
}


def policy(text, table):
    """The entries of `static const struct blobmsg_policy TABLE[...] = {...}`."""
    m = re.search(r"blobmsg_policy\s+%s\s*\[[^\]]*\]\s*=\s*\{(.*?)\n\};" % re.escape(table), text, re.S)
    if not m:
        raise SystemExit("procd_messages: no policy %s in procd's source" % table)
    entries = {}
    for name, kind in re.findall(r'\{\s*(?:\.name\s*=\s*)?"(\w+)"\s*,\s*(?:\.type\s*=\s*)?(BLOBMSG_TYPE_\w+)', m.group(1)):
        entries[name] = JSON_TYPES[kind]
    return entries


def procd_policies(src):
    service = open(src + "/service/service.c").read()
    instance = open(src + "/service/instance.c").read()
    methods = {}
    for method, table in re.findall(r'UBUS_METHOD\("(\w+)",\s*\w+,\s*(\w+)\)', service):
        methods[method] = policy(service, table)
    return methods, policy(instance, "instance_attr")


def read_calls(path):
    calls = []
    for line in open(path):
        words = line.rstrip("\n").split(" ", 3)
        if len(words) < 4 or words[:2] != ["call", "service"]:
            calls.append((None, line.strip()))
            continue
        calls.append((words[2], json.loads(words[3])))
    return calls


def type_ok(value, want):
    # bool is a subclass of int in Python; procd's INT32 is not a boolean.
    if want is int:
        return isinstance(value, int) and not isinstance(value, bool)
    return isinstance(value, want)


def check(methods, instance_policy, calls):
    faults = []
    for n, (method, msg) in enumerate(calls, 1):
        if method is None:
            faults.append("call %d is not a call of procd's service object: %s" % (n, msg))
            continue
        if method not in methods:
            faults.append("call %d: procd's service object has no method %s" % (n, method))
            continue
        for key, value in msg.items():
            want = methods[method].get(key)
            if want is None:
                faults.append("call %d (%s): procd ignores attribute %s" % (n, method, key))
            elif not type_ok(value, want):
                faults.append("call %d (%s): %s is %s, procd takes %s" % (n, method, key, type(value).__name__, want.__name__))
        for name, inst in (msg.get("instances") or {}).items():
            for key, value in inst.items():
                want = instance_policy.get(key)
                if want is None:
                    faults.append("call %d: instance %s: procd ignores attribute %s" % (n, name, key))
                elif not type_ok(value, want):
                    faults.append("call %d: instance %s: %s is %s, procd takes %s" % (n, name, key, type(value).__name__, want.__name__))
            for key in ("command", "respawn", "file"):
                if key in inst and not all(isinstance(v, str) for v in inst[key]):
                    faults.append("call %d: instance %s: %s holds a value that is not a string" % (n, name, key))
            if "command" in inst and not inst["command"]:
                faults.append("call %d: instance %s: the command is empty (procd refuses the instance)" % (n, name))
    return faults


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    methods, instance_policy = procd_policies(argv[1])
    calls = read_calls(argv[2])
    if argv[3] == "check":
        faults = check(methods, instance_policy, calls)
        for f in faults:
            print("procd_messages: " + f)
        return 1 if faults else 0
    if argv[3] == "get":
        n = int(argv[4])
        if not calls or n == 0 or abs(n) > len(calls):
            print("null")
            return 0
        method, value = calls[n - 1 if n > 0 else n]
        if argv[5:] == ["method"]:
            print(json.dumps(method))
            return 0
        for key in argv[5:]:
            value = value.get(key) if isinstance(value, dict) else None
        print(json.dumps(value, separators=(",", ":")))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
