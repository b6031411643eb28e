#!/usr/bin/env python3
"""report.py - one table of every benchmark figure, its ratio to its floor or
reference, and the target it is held to.

Usage: report.py OBJECT_MAP_JSON BRIDGE_JSON E2E_JSON CALLGRIND_SHARE_JSON|-
(the first two are Google Benchmark --benchmark_out files).
"""
import json
import sys


def medians(path):
    """Per benchmark name, the median CPU time in ns (or the one run)."""
    with open(path) as f:
        doc = json.load(f)
    runs, medians_ = {}, {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"report: {b['name']} failed: {b.get('error_message')}")
        name = b.get("run_name", b["name"])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians_[name] = b["cpu_time"] * scale
        else:
            runs.setdefault(name, []).append(b["cpu_time"] * scale)
    for name, times in runs.items():
        medians_.setdefault(name, sorted(times)[len(times) // 2])
    return medians_


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    om, br = medians(sys.argv[1]), medians(sys.argv[2])
    with open(sys.argv[3]) as f:
        e2e = json.load(f)
    share = None
    if sys.argv[4] != "-":
        with open(sys.argv[4]) as f:
            share = json.load(f)

    rows = []  # (figure, value, ratio text, target, verdict)

    def row(figure, value, ratio="", target="", ok=None):
        rows.append((figure, value, ratio, target, "" if ok is None else verdict(ok)))

    p, fl = om["ObjectMapPass"], om["ObjectMapFloor"]
    row("ObjectMapPass", f"{p / 1000:.2f} us", f"{p / fl:.2f} x floor", "<= 0.7 x floor", p / fl <= 0.7)
    row("ObjectMapFloor", f"{fl / 1000:.2f} us")
    h, bf = br["BridgeHandler"], br["BridgeFloor"]
    row("BridgeHandler", f"{h / 1000:.2f} us", f"{h / bf:.2f} x floor", "<= 0.8 x floor", h / bf <= 0.8)
    row("BridgeFloor", f"{bf / 1000:.2f} us")
    if share:
        row("json-c share of ObjectMapPass (callgrind)", f"{share['json-c'] * 100:.0f} %",
            f"Lua {share['lua'] * 100:.0f} %")
    d1 = om["ObjectMapPassDevices/1"]
    for n in (1, 100, 10000):
        d = om[f"ObjectMapPassDevices/{n}"]
        ok = d / d1 <= 1.3 if n == 10000 else None
        row(f"ObjectMapPass, {n:,} devices", f"{d / 1000:.2f} us", f"{d / d1:.2f} x 1 device",
            "<= 1.3 x 1 device" if n == 10000 else "", ok)
    t4 = om["ObjectMapPassTags/4"] / 4
    for n in (4, 16, 64):
        t = om[f"ObjectMapPassTags/{n}"]
        ok = (t / n) / t4 <= 1.3 if n == 64 else None
        row(f"ObjectMapPass, {n} tags", f"{t / 1000:.2f} us ({t / n / 1000:.2f} us/tag)",
            f"{(t / n) / t4:.2f} x per tag at 4", "linear: <= 1.3 x per tag at 4" if n == 64 else "", ok)

    fw = e2e.get("forwarder", {})
    for name, target, minimum in (("bridge", ">= 90 % of forwarder, no loss", 0.9),
                                  ("host", ">= 60 % of forwarder, no loss", 0.6)):
        r = e2e.get(name, {})
        if "error" in r or "error" in fw:
            row(f"end to end, {name}", r.get("error", fw.get("error")), "", target, False)
            continue
        ratio = r["msg_per_s"] / fw["msg_per_s"]
        row(f"end to end, {name}", f"{r['msg_per_s']:.0f} msg/s, lost {r['lost']}/{r['sent']}",
            f"{ratio * 100:.0f} % of forwarder", target, ratio >= minimum and r["lost"] == 0)
        row(f"  latency {name}", f"p50 {r['p50_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms",
            f"forwarder p50 {fw['p50_ms']:.2f}, p99 {fw['p99_ms']:.2f}")
        row(f"  CPU per message, {name}", f"{r['cpu_us_per_msg']:.1f} us",
            f"forwarder {fw['cpu_us_per_msg']:.1f} us")
    if "error" not in fw:
        row("end to end, forwarder (reference)", f"{fw['msg_per_s']:.0f} msg/s, lost {fw['lost']}/{fw['sent']}")
        b = e2e.get("bridge", {})
        if "vm_hwm_bytes" in b:
            ratio = b["vm_hwm_bytes"] / fw["vm_hwm_bytes"]
            row("peak RSS (VmHWM), bridge", f"{b['vm_hwm_bytes'] / 1024:.0f} kB",
                f"{ratio:.2f} x forwarder ({fw['vm_hwm_bytes'] / 1024:.0f} kB)", "<= 1.3 x forwarder", ratio <= 1.3)
        hst = e2e.get("host", {})
        if "vm_hwm_bytes" in hst:
            row("peak RSS (VmHWM), host", f"{hst['vm_hwm_bytes'] / 1024:.0f} kB",
                f"{hst['vm_hwm_bytes'] / fw['vm_hwm_bytes']:.2f} x forwarder")
    mem = e2e.get("host_memory", {})
    if "error" in mem:
        row("host memory per instance", mem["error"], "", "<= 2 KB per instance", False)
    elif mem:
        row("host RSS, template loaded", f"{mem['rss_loaded_bytes'] / 1024:.0f} kB")
        row("host RSS, 1,000 instances", f"{mem['rss_1000_bytes'] / 1024:.0f} kB")
        row("host RSS, 10,000 instances", f"{mem['rss_10000_bytes'] / 1024:.0f} kB")
        per = mem["bytes_per_instance"]
        row("host memory per instance", f"{per:.0f} bytes", "", "<= 2 KB (2048 bytes)",
            per <= 2048 and mem["instances_lost"] == 0)

    headers = ("figure", "value", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(5)]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    missed = [r[0] for r in rows if r[4] == "MISSED"]
    print(f"\ntargets met: {sum(1 for r in rows if r[4] == 'met')}, missed: {len(missed)}"
          + (f" ({', '.join(m.strip() for m in missed)})" if missed else ""))


if __name__ == "__main__":
    main()
