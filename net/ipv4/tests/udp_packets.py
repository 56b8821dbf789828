# Writes the IPv4 datagrams the UDP host tests hand to the receive path, built by scapy:
# one request per line on stdin, "proto src dst sport dport nbytes mode [arg]", one hex
# packet per line on stdout (IPv4 header first). The payload counts up from 0.
#   ok          scapy's own checksum            zero      checksum field 0
#   bad         scapy's checksum plus one       ulen N    length field N (checksum as for N)
#   pad N       N bytes past the datagram inside the IPv4 packet
#   cov N       UDP-Lite with coverage field N and the checksum over that coverage
#   litezero    UDP-Lite with checksum field 0
import struct
import sys

from scapy.all import IP, UDP, Raw, checksum, raw


def lite(src, dst, sport, dport, data, cov, zero):
    length = 8 + len(data)
    head = struct.pack("!HHHH", sport, dport, cov, 0)
    covered = (head + data)[: (cov or length)]
    pseudo = struct.pack("!4s4sBBH", bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))), 0, 136,
                         length)
    s = checksum(pseudo + covered)
    s = 0xFFFF if s == 0 else s
    return struct.pack("!HHHH", sport, dport, cov, 0 if zero else s) + data


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    proto, src, dst, sport, dport, n, mode = int(w[0]), w[1], w[2], int(w[3]), int(w[4]), int(w[5]), w[6]
    arg = int(w[7]) if len(w) > 7 else 0
    data = bytes(i & 0xFF for i in range(n))
    if proto == 136:
        body = lite(src, dst, sport, dport, data, arg, mode == "litezero")
        pkt = IP(src=src, dst=dst, proto=136) / Raw(body)
        print(raw(pkt).hex())
        continue
    if mode == "ulen":
        udp = UDP(sport=sport, dport=dport, len=arg) / Raw(data)
    else:
        udp = UDP(sport=sport, dport=dport) / Raw(data)
    body = raw(IP(src=src, dst=dst) / udp)[20:]
    if mode == "zero":
        body = body[:6] + b"\0\0" + body[8:]
    elif mode == "bad":
        s = (struct.unpack("!H", body[6:8])[0] + 1) & 0xFFFF
        body = body[:6] + struct.pack("!H", s or 1) + body[8:]
    elif mode == "pad":
        body = body + b"\xee" * arg
    pkt = IP(src=src, dst=dst, proto=17) / Raw(body)
    print(raw(pkt).hex())
