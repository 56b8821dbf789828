# Decodes the Ethernet frames a host test captured (one hex line each, on stdin) with scapy:
# each frame's IPv4 length, fragment field, identifier, TOS and whether scapy's own header
# checksum agrees; then scapy's reassembly of them and whether the test datagram header's
# checksum (ports, length, checksum over the pseudo header) holds.
import sys

from scapy.all import IP, Ether, defragment, checksum, raw
import struct

frames = [Ether(bytes.fromhex(line.strip())) for line in sys.stdin if line.strip()]
for f in frames:
    ip = f[IP]
    again = IP(raw(ip))
    del again.chksum
    ok = IP(raw(again)).chksum == ip.chksum
    print("frame", ip.len, (ip.flags.value << 13) | ip.frag, ip.id, ip.tos, int(ok))
whole = [p for p in defragment([f[IP] for f in frames]) if IP in p]
for ip in whole:
    data = raw(ip.payload)[: ip.len - ip.ihl * 4]
    pseudo = struct.pack("!4s4sBBH", bytes(map(int, ip.src.split("."))), bytes(map(int, ip.dst.split("."))), 0,
                         ip.proto, len(data))
    ok = checksum(pseudo + data) == 0 if ip.proto == 254 else True
    print("whole", len(data), int(ok), data.hex())
