# Netlink messages on the wire for the python3 peers: attributes packed and taken apart, and
# the messages of a datagram as (type, flags, sequence, payload, whole message).
import struct


def align(n):
    return (n + 3) & ~3


def attr(t, payload):
    return struct.pack("HH", 4 + len(payload), t) + payload + b"\0" * (align(len(payload)) - len(payload))


def message(t, flags, seq, payload):
    return struct.pack("IHHII", 16 + len(payload), t, flags, seq, 0) + payload


def messages(data):
    out = []
    off = 0
    while off + 16 <= len(data):
        ln, t, fl, seq, pid = struct.unpack_from("IHHII", data, off)
        if ln < 16 or off + ln > len(data):
            break
        out.append((t, fl, seq, data[off + 16:off + ln], data[off:off + ln]))
        off += align(ln)
    return out


def attrs(b):
    out = {}
    off = 0
    while off + 4 <= len(b):
        ln, t = struct.unpack_from("HH", b, off)
        if ln < 4 or off + ln > len(b):
            break
        out[t & 0x3FFF] = b[off + 4:off + ln]
        off += align(ln)
    return out


def u32(b):
    return struct.unpack("I", b[:4])[0]
