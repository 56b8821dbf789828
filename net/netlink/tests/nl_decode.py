#!/usr/bin/python3
"""Decodes one netlink message (hex on stdin) with pyroute2 and prints its header and each
attribute as "name=value" lines, nests opened as "name{" and closed as "}"."""
import sys
from pyroute2.netlink import nlmsg, nla

class msg(nlmsg):
    fields = (("family", "B"), ("pad1", "B"), ("pad2", "H"))
    nla_map = (
        (0, "A_UNSPEC", "none"),
        (1, "A_U8", "uint8"),
        (2, "A_U16", "uint16"),
        (3, "A_U32", "uint32"),
        (4, "A_U64", "uint64"),
        (5, "A_STRING", "asciiz"),
        (6, "A_FLAG", "flag"),
        (7, "A_NEST", "nest"),
        (8, "A_BE32", "be32"),
        (9, "A_S32", "int32"),
        (10, "A_PAD", "none"),
        (11, "A_RAW", "hex"),
    )

    class nest(nla):
        nla_map = ((1, "N_U32", "uint32"), (2, "N_STRING", "asciiz"))

data = bytes.fromhex(sys.stdin.read().strip())
m = msg(data)
m.decode()
print(f"len={m['header']['length']} type={m['header']['type']} flags={m['header']['flags']} "
      f"seq={m['header']['sequence_number']} pid={m['header']['pid']} family={m['family']}")
for name, value in m["attrs"]:
    if name == "A_NEST":
        print("A_NEST{")
        for n2, v2 in value["attrs"]:
            print(f"{n2}={v2}")
        print("}")
    else:
        print(f"{name}={value}")
