#!/usr/bin/python3
# The longest-prefix match as Python's ipaddress module sees it. Input lines: "P <net>" for
# each stored prefix, numbered from 0 in order (a prefix stored again keeps its last
# number), then "A <address>"; output: one line per address, the number of the longest
# stored prefix that contains it, or -1.
import ipaddress
import sys

nets = {4: {}, 6: {}}
numbered = 0
out = []
for line in sys.stdin:
    kind, text = line.split()
    if kind == "P":
        net = ipaddress.ip_network(text, strict=True)
        nets[net.version][net] = numbered
        numbered += 1
        continue
    addr = ipaddress.ip_address(text)
    table = nets[addr.version]
    if not isinstance(table, tuple):
        # By length, as numbers: a lookup per stored length instead of a network per length.
        by_len = {}
        for net, number in table.items():
            by_len.setdefault(net.prefixlen, {})[int(net.network_address)] = (number, net)
        table = nets[addr.version] = (sorted(by_len, reverse=True), by_len)
    lengths, by_len = table
    bits = addr.max_prefixlen
    a = int(addr)
    best = -1
    # The first stored supernet from the longest length down is the longest match.
    for plen in lengths:
        hit = by_len[plen].get(a >> (bits - plen) << (bits - plen))
        if hit is not None:
            assert addr in hit[1]
            best = hit[0]
            break
    out.append(str(best))
print("\n".join(out))
