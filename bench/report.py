#!/usr/bin/env python3
"""report.py - one table of every benchmark figure, its ratio to its floor or
reference, and the target it is held to.

Usage: report.py OBJECT_MAP_JSON BRIDGE_JSON E2E_JSON CALLGRIND_SHARE_JSON|- [SYSCALLS_JSON]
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
        pi, fi = share.get("ir_per_call", 0), share.get("floor_ir_per_call", 0)
        if pi and fi:
            row("ObjectMapPass instructions (callgrind)", f"{pi / 1000:.1f}k per message",
                f"{pi / fi:.2f} x floor ({fi / 1000:.1f}k)", "<= 0.7 x floor", pi / fi <= 0.7)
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

    # End to end: each program's knee (highest offered rate kept up with, no
    # loss, order kept) and what it delivers offered 1.5 and 2 times that,
    # beside the single-threaded forwarders in the same run.
    def ok_run(name):
        r = e2e.get(name, {})
        if "error" in r or "knee" not in r:
            row(f"end to end, {name}", r.get("error", "not run"), "", "", False)
            return None
        return r

    f0, f1, b, h = (ok_run(n) for n in ("forwarder_qos0", "forwarder_qos1", "bridge", "host"))
    f1w, bw = ok_run("forwarder_qos1_64"), ok_run("bridge_64")

    def lost(st):
        return st["sent"] - st["received"]

    def knee_text(r):
        k = r["knee"]
        return f"{k['offered']:.0f} msg/s" if k["rate"] > 0 else "none kept up with"

    def over_text(r, key):
        st = r[key]
        return f"{st['delivered']:.0f} msg/s, lost {lost(st)}/{st['sent']}" if st["sent"] else "not run"

    # What the brokers handled for each message, as they count it themselves
    # ($SYS counters over the first offered rate, below every knee), and what
    # the bus broker spent per message (/proc): a program whose messages cost
    # the single-threaded bus broker more finds its knee where the broker is
    # fully busy.
    def counts(r, broker):
        first = r.get("first", {})
        c = first.get(f"{broker}_broker_counts")
        if not c or "error" in c or not first.get("sent"):
            return None
        n = first["sent"]
        return {key: v / n for key, v in c.items()} | {"rate": first["offered"]}

    def first_cpu(r):
        return r.get("first", {}).get("bus_broker_cpu_us_per_msg")

    def packets(c):
        return c["packets_in"] + c["packets_out"]

    def counts_text(c):
        return (f"{packets(c):.2f} packets: {c['packets_in']:.2f} in, {c['packets_out']:.2f} out"
                f" (PUBLISH {c['publish_in']:.2f} in, {c['publish_out']:.2f} out), "
                f"{c['bytes_in'] + c['bytes_out']:.0f} bytes")

    f0_bus = counts(f0, "bus") if f0 else None

    def broker_rows(name, r):
        bus, cloud = counts(r, "bus"), counts(r, "cloud")
        if bus:
            ratio = (f"{packets(bus) / packets(f0_bus):.2f} x forwarder QoS 0 ({packets(f0_bus):.2f})"
                     if f0_bus and name != "forwarder QoS 0" and packets(f0_bus) else "")
            cpu = first_cpu(r)
            row(f"  bus broker per message, own counts at {bus['rate']:.0f} msg/s",
                counts_text(bus) + (f", CPU {cpu:.1f} us" if cpu is not None else ""), ratio)
        else:
            row("  bus broker per message, own counts", "not counted")
        if cloud and packets(cloud) > 0:
            row("  cloud broker per message, own counts", counts_text(cloud))
        k = r["knee"]
        if k["rate"] > 0 and k.get("bus_broker_busy"):
            ratio = f"fully busy at about {k['delivered'] / k['bus_broker_busy']:.0f} msg/s"
            if f0 and name != "forwarder QoS 0" and f0["knee"].get("bus_broker_cpu_us_per_msg"):
                fk = f0["knee"]["bus_broker_cpu_us_per_msg"]
                ratio = f"{k['bus_broker_cpu_us_per_msg'] / fk:.2f} x forwarder QoS 0 ({fk:.1f} us); " + ratio
            row("  bus broker at the knee (/proc)",
                f"{k['bus_broker_busy'] * 100:.0f} % busy, {k['bus_broker_cpu_us_per_msg']:.1f} us/msg, "
                f"{k['bus_broker_reads_per_msg']:.2f} reads, {k['bus_broker_writes_per_msg']:.2f} writes per msg", ratio)

    for name, r in (("forwarder QoS 0", f0), ("forwarder QoS 1", f1), ("bridge", b), ("host", h)):
        if not r:
            continue
        k = r["knee"]
        ratio, target, ok = "", "", None
        if name == "host" and f0:
            # The limit beside the figure, met or missed: how busy the bus
            # broker was at the knee and how many packets it handles per
            # message against the forwarder's.
            ratio = f"{k['offered'] / max(1, f0['knee']['offered']):.2f} x forwarder QoS 0"
            if "bus_broker_busy" in k:
                ratio += f"; bus broker {k['bus_broker_busy'] * 100:.0f} % busy"
            hb = counts(r, "bus")
            if hb:
                ratio += f", {packets(hb):.2f} packets/msg"
                if f0_bus:
                    ratio += f" (forwarder QoS 0 {packets(f0_bus):.2f})"
            target, ok = ">= 0.5 x forwarder QoS 0", k["offered"] >= 0.5 * f0["knee"]["offered"]
        if name == "bridge" and f1:
            ratio = f"{k['offered'] / max(1, f1['knee']['offered']):.2f} x forwarder QoS 1"
            target = ">= 1.0 x forwarder QoS 1, no loss, in order"
            ok = k["offered"] >= f1["knee"]["offered"] and k["rate"] > 0
        row(f"knee, {name}", knee_text(r), ratio, target, ok)
        for key, times in (("over_1_5", "1.5"), ("over_2", "2")):
            st = r[key]
            share = st["delivered"] / k["offered"] if k["offered"] else 0
            is_host = name == "host"
            row(f"  offered {times} x knee", over_text(r, key), f"{share * 100:.0f} % of knee",
                ">= 90 % of knee, no loss" if is_host else "",
                (share >= 0.9 and lost(st) == 0 and st["sent"] > 0) if is_host else None)
        if "bridge_dropped_cap" in r:
            row("  dropped at the spool's cap (bridge's status)", f"{r['bridge_dropped_cap']}",
                f"lost in the sink: {lost(r['over_1_5']) + lost(r['over_2'])}")
        row(f"  CPU per message at the knee", f"{k['cpu_us_per_msg']:.1f} us",
            f"p50 {k['p50_ms']:.2f} ms, p99 {k['p99_ms']:.2f} ms")
        broker_rows(name, r)
    if b and f1:
        ratio = b["knee"]["cpu_us_per_msg"] / max(1e-9, f1["knee"]["cpu_us_per_msg"])
        row("CPU per message, bridge (8 tags)", f"{b['knee']['cpu_us_per_msg']:.1f} us",
            f"{ratio:.2f} x forwarder QoS 1", "<= 1.5 x forwarder QoS 1", ratio <= 1.5)
    if bw and f1w:
        ratio = bw["knee"]["offered"] / f1w["knee"]["offered"] if f1w["knee"]["rate"] > 0 else 0
        row("knee, forwarder QoS 1, 64 tags", knee_text(f1w), f"CPU {f1w['knee']['cpu_us_per_msg']:.1f} us/msg")
        row("knee, bridge, 64 tags", knee_text(bw), f"{ratio:.2f} x forwarder QoS 1",
            ">= 1.0 x forwarder QoS 1, no loss, in order", ratio >= 1.0 and bw["knee"]["rate"] > 0)
    if h:
        grown = h["vm_hwm_bytes"] / max(1, h["vm_hwm_knee_bytes"])
        row("host VmHWM before / after 1.5 and 2 x", f"{h['vm_hwm_knee_bytes'] / 1024:.0f} / {h['vm_hwm_bytes'] / 1024:.0f} kB",
            f"{grown:.2f} x", "bounded: <= 1.2 x", grown <= 1.2)
    if b and f0:
        bk, fk = b["vm_hwm_kept_up_bytes"], f0["vm_hwm_kept_up_bytes"]
        ratio = bk / max(1, fk)
        row("peak RSS (VmHWM) while kept up, bridge", f"{bk / 1024:.0f} kB",
            f"{ratio:.2f} x forwarder QoS 0 ({fk / 1024:.0f} kB)", "<= 1.3 x forwarder QoS 0", ratio <= 1.3)
        # Where the difference lies, by mapping (smaps, at the same moment).
        fwd = dict(f0["rss_kb_by_mapping_kept_up"])
        extra = sorted(((kb - fwd.get(name, 0), name) for name, kb in b["rss_kb_by_mapping_kept_up"]), reverse=True)
        parts = ", ".join(f"{name} +{kb}" for kb, name in extra[:4] if kb > 0)
        row("  bridge RSS over forwarder (smaps, kB)", parts)
        row("  after 2 x knee", f"{b['vm_hwm_bytes'] / 1024:.0f} kB",
            f"forwarder QoS 0 {f0['vm_hwm_bytes'] / 1024:.0f} kB")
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

    if len(sys.argv) > 5:
        with open(sys.argv[5]) as f:
            calls = json.load(f)
        for name, r in calls.items():
            if "error" in r:
                row(f"system calls per message, {name}", r["error"])
                continue
            per = sorted(r["per_message"].items(), key=lambda kv: -kv[1])
            total = sum(v for _, v in per)
            row(f"system calls per message, {name}", f"{total:.1f}",
                ", ".join(f"{k} {v:.2f}" for k, v in per if v >= 0.05))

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
