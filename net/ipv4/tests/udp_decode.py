# Decodes the Ethernet frames a UDP host test captured (one hex line each, on stdin) with
# scapy: reassembles them and prints, per UDP datagram, "udp sport dport length check ok
# payload-hex", where ok says whether scapy's own checksum of the datagram equals the
# field (a field of 0 is "no checksum" and prints ok 2).
import sys

from scapy.all import IP, UDP, Ether, defragment, raw

frames = [Ether(bytes.fromhex(line.strip())) for line in sys.stdin if line.strip()]
for ip in [p for p in defragment([f[IP] for f in frames]) if IP in p]:
    if ip.proto != 17:
        continue
    body = raw(ip.payload)[: ip.len - ip.ihl * 4]
    udp = UDP(body)
    field = udp.chksum
    again = IP(src=ip.src, dst=ip.dst, proto=17) / UDP(body)
    again[UDP].chksum = None
    want = UDP(raw(again)[20:]).chksum
    ok = 2 if field == 0 else int(want == field)
    print("udp", udp.sport, udp.dport, udp.len, field, ok, body[8:].hex() or "-")
