#!/usr/bin/env python3
"""SEOmbri binary policies for tests: a model of a policy, a builder that fills it by name,
a writer of images of any format version 15 to 31 and a reader that decodes an image back
into the same model.

    seombri_policy.py fixtures OUTDIR     writes the test images (one .bin each)
    seombri_policy.py compare A B         exit 0 when two images hold the same policy
    seombri_policy.py dump IMAGE          prints the decoded model
    seombri_policy.py seeds OUTDIR        writes small images as fuzzing seeds
    seombri_policy.py cheader OUT.h       writes the decision policies as C arrays
    seombri_policy.py benchheader OUT.h   writes the benchmark's 20,000-rule policy as an array
"""
import copy
import struct
import sys

MAGIC = 0xF97CFF8C
IDENT = b"SE Ombri"
CONFIG_MLS, REJECT_UNKNOWN, ALLOW_UNKNOWN = 1, 2, 4
GETNEIGH_EXT, ROUTE_EXT = 1 << 30, 1 << 31

# Rule kinds.
ALLOWED, AUDITALLOW, AUDITDENY = 0x1, 0x2, 0x4
TRANSITION, MEMBER, CHANGE = 0x10, 0x20, 0x40
XP_ALLOWED, XP_AUDITALLOW, XP_DONTAUDIT = 0x100, 0x200, 0x400
ENABLED = 0x8000
XPERMS = XP_ALLOWED | XP_AUDITALLOW | XP_DONTAUDIT

OCON_KINDS = ["isid", "fs", "port", "netif", "node", "fsuse", "node6", "ibpkey", "ibendport"]
SYMS = ["commons", "classes", "roles", "types", "users", "bools", "sens", "cats"]


def sym_num(v):
    return 5 if v == 15 else 6 if v < 19 else 8


def ocon_num(v):
    return 6 if v < 17 else 9 if v >= 31 else 7


# The kernel's classes and permissions, in its order (for policies that define them all).
FILE = ("ioctl read write create getattr setattr lock relabelfrom relabelto append map unlink link rename "
        "execute quotaon mounton audit_access open execmod watch watch_mount watch_sb watch_with_perm "
        "watch_reads").split()
SOCK = ("ioctl read write create getattr setattr lock relabelfrom relabelto append map bind connect listen "
        "accept getopt setopt shutdown recvfrom sendto name_bind").split()
IPC = "create destroy getattr setattr read write associate unix_read unix_write".split()
CAP = ("chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap ombri_immutable "
       "net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot "
       "sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease "
       "audit_write audit_control setfcap").split()
CAP2 = "mac_override mac_admin syslog wake_alarm block_suspend audit_read".split()
_S = lambda *extra: SOCK + list(extra)
KERNEL_CLASSES = [
    ("security", "compute_av compute_create compute_member check_context load_policy compute_relabel "
     "compute_user setenforce setbool setsecparam setcheckreqprot read_policy validate_trans".split()),
    ("process", "fork transition sigchld sigkill sigstop signull signal ptrace getsched setsched getsession "
     "getpgid setpgid getcap setcap share getattr setexec setfscreate noatsecure siginh setrlimit rlimitinh "
     "dyntransition setcurrent execmem execstack execheap setkeycreate setsockcreate getrlimit".split()),
    ("process2", ["nnp_transition", "nosuid_transition"]),
    ("system", "ipc_info syslog_read syslog_mod syslog_console module_request module_load".split()),
    ("capability", CAP),
    ("filesystem", "mount remount unmount getattr relabelfrom relabelto associate quotamod quotaget watch".split()),
    ("file", FILE + ["execute_no_trans", "entrypoint"]),
    ("dir", FILE + "add_name remove_name reparent search rmdir".split()),
    ("fd", ["use"]), ("lnk_file", FILE), ("chr_file", FILE), ("blk_file", FILE), ("sock_file", FILE),
    ("fifo_file", FILE), ("socket", SOCK), ("tcp_socket", _S("node_bind", "name_connect")),
    ("udp_socket", _S("node_bind")), ("rawip_socket", _S("node_bind")), ("node", ["recvfrom", "sendto"]),
    ("netif", ["ingress", "egress"]), ("netlink_socket", SOCK), ("packet_socket", SOCK), ("key_socket", SOCK),
    ("unix_stream_socket", _S("connectto")), ("unix_dgram_socket", SOCK), ("sem", IPC), ("msg", ["send", "receive"]),
    ("msgq", IPC + ["enqueue"]), ("shm", IPC + ["lock"]), ("ipc", IPC),
    ("netlink_route_socket", _S("nlmsg_read", "nlmsg_write", "nlmsg_readpriv", "nlmsg_getneigh")),
    ("netlink_tcpdiag_socket", _S("nlmsg_read", "nlmsg_write")), ("netlink_nflog_socket", SOCK),
    ("netlink_xfrm_socket", _S("nlmsg_read", "nlmsg_write")), ("netlink_seombri_socket", SOCK),
    ("netlink_iscsi_socket", SOCK),
    ("netlink_audit_socket", _S("nlmsg_read", "nlmsg_write", "nlmsg_relay", "nlmsg_readpriv", "nlmsg_tty_audit")),
    ("netlink_fib_lookup_socket", SOCK), ("netlink_connector_socket", SOCK), ("netlink_netfilter_socket", SOCK),
    ("netlink_dnrt_socket", SOCK), ("association", "sendto recvfrom setcontext polmatch".split()),
    ("netlink_kobject_uevent_socket", SOCK), ("netlink_generic_socket", SOCK),
    ("netlink_scsitransport_socket", SOCK), ("netlink_rdma_socket", SOCK), ("netlink_crypto_socket", SOCK),
    ("appletalk_socket", SOCK), ("packet", "send recv relabelto forward_in forward_out".split()),
    ("key", "view read write search link setattr create".split()), ("dccp_socket", _S("node_bind", "name_connect")),
    ("memprotect", ["mmap_zero"]), ("peer", ["recv"]), ("capability2", CAP2),
    ("kernel_service", ["use_as_override", "create_files_as"]), ("tun_socket", _S("attach_queue")),
    ("binder", "impersonate call set_context_mgr transfer".split()), ("cap_userns", CAP), ("cap2_userns", CAP2),
    ("sctp_socket", _S("node_bind", "name_connect", "association")), ("icmp_socket", _S("node_bind")),
] + [(n + "_socket", SOCK) for n in (
    "ax25 ipx netrom atmpvc x25 rose decnet atmsvc rds irda pppox llc can tipc bluetooth iucv rxrpc isdn "
    "phonet ieee802154 caif alg nfc vsock kcm qipcrtr smc").split()] + [
    ("infiniband_pkey", ["access"]), ("infiniband_endport", ["manage_subnet"]),
    ("bpf", "map_create map_read map_write prog_load prog_run".split()), ("xdp_socket", SOCK),
    ("perf_event", "open cpu kernel tracepoint read write".split()),
]
assert len(KERNEL_CLASSES) == 93

ISID_NAMES = ("null kernel security unlabeled fs file file_labels init any_socket port netif netmsg node "
              "igmp_packet icmp_socket tcp_socket sysctl_modprobe sysctl sysctl_fs sysctl_kernel sysctl_net "
              "sysctl_net_unix sysctl_vm sysctl_dev kmod policy scmp_packet devnull").split()


class Policy:
    """The model: plain dicts and lists, equal for equal policies once normalised."""

    def __init__(self, version=31, mls=False):
        self.version = version
        self.mls = mls
        self.reject_unknown = False
        self.allow_unknown = False
        self.route_ext = False
        self.getneigh_ext = False
        self.extra_config = 0
        self.polcaps = set()
        self.permissive = set()          # bit = type value
        self.commons = {}                # name -> {value, perms{name: value}, nprim}
        self.classes = {}                # name -> {value, common, perms, nprim, cons, vtrans, defaults}
        self.roles = {}                  # name -> {value, bounds, dominates, types}; object_r not listed
        self.types = {}                  # name -> {value, primary, attribute, bounds}
        self.users = {}                  # name -> {value, bounds, roles, range, dflt}
        self.bools = {}                  # name -> {value, state}
        self.sens = {}                   # name -> {isalias, level: (sens, cats)}
        self.cats = {}                   # name -> {value, isalias}
        self.nprim = {}                  # table -> primary count (defaults to the count of values)
        self.avtab = []                  # [stype, ttype, tclass, specified, datum]
        self.cond = []                   # [cur_state, [(type, bool)], true rules, false rules]
        self.role_tr = []                # (role, type, new_role, tclass)
        self.role_allow = []             # (role, new_role)
        self.filename_tr = []            # (name, stype, ttype, tclass, otype)
        self.ocon = [[] for _ in OCON_KINDS]
        self.genfs = []                  # (fstype, [(path, sclass, context)])
        self.range_tr = []               # (stype, ttype, tclass, range)
        self.attr_maps = {}              # type value -> set of attribute values
        self.raw_tail = b""

    # ---- builder ----
    def common(self, name, perms):
        self.commons[name] = {"value": len(self.commons) + 1, "perms": {p: i + 1 for i, p in enumerate(perms)}}
        return self

    def cls(self, name, perms=(), common=None, defaults=(0, 0, 0, 0)):
        base = len(self.commons[common]["perms"]) if common else 0
        self.classes[name] = {"value": len(self.classes) + 1, "common": common,
                              "perms": {p: base + i + 1 for i, p in enumerate(perms)}, "cons": [], "vtrans": [],
                              "defaults": tuple(defaults)}
        return self

    def kernel_classes(self, skip=()):
        for name, perms in KERNEL_CLASSES:
            if name not in skip:
                self.cls(name, perms)
        return self

    def role(self, name, types=(), dominates=(), bounds=0, value=None):
        v = value if value is not None else len(self.roles) + 2
        self.roles[name] = {"value": v, "bounds": bounds, "dominates": set(dominates),
                            "types": {self.types[t]["value"] - 1 if isinstance(t, str) else t for t in types}}
        return self

    def type(self, name, attribute=False, bounds=0, primary=True, value=None):
        v = value if value is not None else len([t for t in self.types.values() if t["primary"]]) + 1
        self.types[name] = {"value": v, "primary": primary, "attribute": attribute, "bounds": bounds}
        return self

    def user(self, name, roles=(), bounds=0, rng=((1, ()), (1, ())), dflt=(1, ())):
        self.users[name] = {"value": len(self.users) + 1, "bounds": bounds,
                            "roles": {self.role_value(r) - 1 for r in roles}, "range": norm_range(rng),
                            "dflt": norm_level(dflt)}
        return self

    def boolean(self, name, state):
        self.bools[name] = {"value": len(self.bools) + 1, "state": int(state)}
        return self

    def sensitivity(self, name, cats=(), alias_of=None):
        if alias_of:
            self.sens[name] = {"isalias": 1, "level": self.sens[alias_of]["level"]}
        else:
            n = len([s for s in self.sens.values() if not s["isalias"]]) + 1
            self.sens[name] = {"isalias": 0, "level": (n, frozenset(cats))}
        return self

    def category(self, name, alias_of=None):
        if alias_of:
            self.cats[name] = {"value": self.cats[alias_of]["value"], "isalias": 1}
        else:
            self.cats[name] = {"value": len([c for c in self.cats.values() if not c["isalias"]]) + 1, "isalias": 0}
        return self

    def role_value(self, r):
        return 1 if r == "object_r" else self.roles[r]["value"]

    def tv(self, t):
        return t if isinstance(t, int) else self.types[t]["value"]

    def cv(self, c):
        return c if isinstance(c, int) else self.classes[c]["value"]

    def perms(self, c, names):
        cl = self.classes[c]
        mask = 0
        for n in names:
            v = cl["perms"].get(n) or self.commons[cl["common"]]["perms"][n]
            mask |= 1 << (v - 1)
        return mask

    def rule(self, kind, s, t, c, datum):
        self.avtab.append([self.tv(s), self.tv(t), self.cv(c), kind, datum])
        return self

    def allow(self, s, t, c, perms):
        return self.rule(ALLOWED, s, t, c, self.perms(c, perms) if not isinstance(perms, int) else perms)

    def xperm(self, kind, s, t, c, specified, driver, words):
        return self.rule(kind, s, t, c, (specified, driver, tuple(words)))

    def context(self, user, role, type_, rng=((1, ()), (1, ()))):
        return (self.users[user]["value"], self.role_value(role), self.tv(type_), norm_range(rng))

    def attr_of(self, t, attr):
        self.attr_maps.setdefault(self.tv(t), set()).add(self.tv(attr))
        return self

    def count(self, table, n):
        self.nprim[table] = n
        return self


def norm_level(l):
    return (l[0], frozenset(l[1]))


def norm_range(r):
    return (norm_level(r[0]), norm_level(r[1]))


# ---- writer ----
class W:
    def __init__(self):
        self.b = bytearray()

    def u32(self, *vs):
        for v in vs:
            self.b += struct.pack("<I", v & 0xFFFFFFFF)

    def u16(self, *vs):
        for v in vs:
            self.b += struct.pack("<H", v & 0xFFFF)

    def raw(self, b):
        self.b += b

    def s(self, text):
        self.b += text.encode()

    def ebitmap(self, bits, unit=64, starts=None):
        bits = sorted(bits)
        words = {}
        for b in bits:
            words.setdefault(b // 64 * 64, 0)
            words[b // 64 * 64] |= 1 << (b % 64)
        high = (bits[-1] + 1 + 63) // 64 * 64 if bits else 0
        self.u32(unit, high, len(words))
        for st in sorted(words):
            self.u32(st)
            self.b += struct.pack("<Q", words[st])

    def level(self, l):
        self.u32(l[0])
        self.ebitmap(l[1])

    def range(self, r):
        if r[0] == r[1]:
            self.u32(1, r[0][0])
            self.ebitmap(r[0][1])
        else:
            self.u32(2, r[0][0], r[1][0])
            self.ebitmap(r[0][1])
            self.ebitmap(r[1][1])


def nprim_of(p, table, values):
    return p.nprim.get(table, max(values, default=0))


def write_context(w, p, c):
    w.u32(c[0], c[1], c[2])
    if p.version >= 19:
        w.range(c[3])


def write_cons(w, p, cons, vtrans=False):
    for perms, exprs in cons:
        w.u32(perms, len(exprs))
        for e in exprs:
            w.u32(e[0], e[1], e[2])
            if e[0] == 5:
                w.ebitmap(e[3])
                if p.version >= 29:
                    ts = e[4] or (set(), set(), 0)
                    w.ebitmap(ts[0])
                    w.ebitmap(ts[1])
                    w.u32(ts[2])


def write_rule(w, p, r):
    stype, ttype, tclass, specified, datum = r
    if p.version < 20:
        enabled = 0x80000000 if specified & ENABLED else 0
        w.u32(5, stype, ttype, tclass, (specified & ~ENABLED) | enabled, datum)
        return
    w.u16(stype, ttype, tclass, specified)
    if specified & XPERMS:
        w.raw(bytes([datum[0], datum[1]]))
        w.u32(*datum[2])
    else:
        w.u32(datum)


def emit(p, header_only=False, magic=MAGIC, sym_count=None, ocon_count=None):
    w = W()
    w.u32(magic, len(IDENT))
    w.raw(IDENT)
    v = p.version
    cfg = (CONFIG_MLS if p.mls else 0) | (REJECT_UNKNOWN if p.reject_unknown else 0) | \
        (ALLOW_UNKNOWN if p.allow_unknown else 0) | (ROUTE_EXT if p.route_ext else 0) | \
        (GETNEIGH_EXT if p.getneigh_ext else 0) | p.extra_config
    w.u32(v, cfg, sym_num(v) if sym_count is None else sym_count, ocon_num(v) if ocon_count is None else ocon_count)
    if header_only:
        return bytes(w.b)
    if v >= 22:
        w.ebitmap(p.polcaps)
    if v >= 23:
        w.ebitmap(p.permissive)
    for i, table in enumerate(SYMS[:sym_num(v)]):
        if table == "commons":
            w.u32(nprim_of(p, table, [c["value"] for c in p.commons.values()]), len(p.commons))
            for name, c in p.commons.items():
                w.u32(len(name), c["value"], len(c["perms"]), len(c["perms"]))
                w.s(name)
                for pn, pv in c["perms"].items():
                    w.u32(len(pn), pv)
                    w.s(pn)
        elif table == "classes":
            w.u32(nprim_of(p, table, [c["value"] for c in p.classes.values()]), len(p.classes))
            for name, c in p.classes.items():
                com = c["common"] or ""
                total = len(c["perms"]) + (len(p.commons[com]["perms"]) if com else 0)
                w.u32(len(name), len(com), c["value"], total, len(c["perms"]), len(c["cons"]))
                w.s(name)
                w.s(com)
                for pn, pv in c["perms"].items():
                    w.u32(len(pn), pv)
                    w.s(pn)
                write_cons(w, p, c["cons"])
                if v >= 19:
                    w.u32(len(c["vtrans"]))
                    write_cons(w, p, c["vtrans"], True)
                if v >= 27:
                    w.u32(c["defaults"][0], c["defaults"][1], c["defaults"][2])
                if v >= 28:
                    w.u32(c["defaults"][3])
        elif table == "roles":
            w.u32(nprim_of(p, table, [1] + [r["value"] for r in p.roles.values()]), len(p.roles))
            for name, r in p.roles.items():
                w.u32(len(name), r["value"])
                if v >= 24:
                    w.u32(r["bounds"])
                w.s(name)
                w.ebitmap(r["dominates"])
                w.ebitmap(r["types"])
        elif table == "types":
            w.u32(nprim_of(p, table, [t["value"] for t in p.types.values() if t["primary"]]), len(p.types))
            for name, t in p.types.items():
                w.u32(len(name), t["value"])
                if v >= 24:
                    w.u32((1 if t["primary"] else 0) | (2 if t["attribute"] else 0), t["bounds"])
                else:
                    w.u32(1 if t["primary"] else 0)
                w.s(name)
        elif table == "users":
            w.u32(nprim_of(p, table, [u["value"] for u in p.users.values()]), len(p.users))
            for name, u in p.users.items():
                w.u32(len(name), u["value"])
                if v >= 24:
                    w.u32(u["bounds"])
                w.s(name)
                w.ebitmap(u["roles"])
                if v >= 19:
                    w.range(u["range"])
                    w.level(u["dflt"])
        elif table == "bools":
            w.u32(nprim_of(p, table, [b["value"] for b in p.bools.values()]), len(p.bools))
            for name, b in p.bools.items():
                w.u32(b["value"], b["state"], len(name))
                w.s(name)
        elif table == "sens":
            w.u32(nprim_of(p, table, [s["level"][0] for s in p.sens.values()]), len(p.sens))
            for name, s in p.sens.items():
                w.u32(len(name), s["isalias"])
                w.s(name)
                w.level(s["level"])
        elif table == "cats":
            w.u32(nprim_of(p, table, [c["value"] for c in p.cats.values()]), len(p.cats))
            for name, c in p.cats.items():
                w.u32(len(name), c["value"], c["isalias"])
                w.s(name)
    w.u32(len(p.avtab))
    for r in p.avtab:
        write_rule(w, p, r)
    if v >= 16:
        w.u32(len(p.cond))
        for state, exprs, tl, fl in p.cond:
            w.u32(state, len(exprs))
            for e in exprs:
                w.u32(*e)
            for lst in (tl, fl):
                w.u32(len(lst))
                for r in lst:
                    write_rule(w, p, r)
    w.u32(len(p.role_tr))
    for role, type_, new_role, tclass in p.role_tr:
        w.u32(role, type_, new_role)
        if v >= 26:
            w.u32(tclass)
    w.u32(len(p.role_allow))
    for a in p.role_allow:
        w.u32(*a)
    if v >= 25:
        w.u32(len(p.filename_tr))
        for name, s, t, c, o in p.filename_tr:
            w.u32(len(name))
            w.s(name)
            w.u32(s, t, c, o)
    for kind in range(ocon_num(v) if ocon_count is None else min(ocon_count, 9)):
        entries = p.ocon[kind]
        w.u32(len(entries))
        for e in entries:
            k = OCON_KINDS[kind]
            if k == "isid":
                w.u32(e[0])
                write_context(w, p, e[1])
            elif k in ("fs", "netif"):
                w.u32(len(e[0]))
                w.s(e[0])
                write_context(w, p, e[1])
                write_context(w, p, e[2])
            elif k == "port":
                w.u32(e[0], e[1], e[2])
                write_context(w, p, e[3])
            elif k == "node":
                w.raw(bytes(e[0]) + bytes(e[1]))
                write_context(w, p, e[2])
            elif k == "fsuse":
                w.u32(e[0], len(e[1]))
                w.s(e[1])
                write_context(w, p, e[2])
            elif k == "node6":
                w.raw(bytes(e[0]) + bytes(e[1]))
                write_context(w, p, e[2])
            elif k == "ibpkey":
                w.raw(struct.pack(">Q", e[0]))
                w.u32(e[1], e[2])
                write_context(w, p, e[3])
            elif k == "ibendport":
                w.u32(len(e[0]), e[1])
                w.s(e[0])
                write_context(w, p, e[2])
    w.u32(len(p.genfs))
    for fstype, entries in p.genfs:
        w.u32(len(fstype))
        w.s(fstype)
        w.u32(len(entries))
        for path, sclass, ctx in entries:
            w.u32(len(path))
            w.s(path)
            w.u32(sclass)
            write_context(w, p, ctx)
    if v >= 19:
        w.u32(len(p.range_tr))
        for s, t, c, r in p.range_tr:
            w.u32(s, t)
            if v >= 21:
                w.u32(c)
            w.range(r)
    ntypes = nprim_of(p, "types", [t["value"] for t in p.types.values() if t["primary"]])
    if v >= 20:
        # Each type's map holds the type itself too, as the kernel keeps and writes it.
        for tv in range(1, ntypes + 1):
            w.ebitmap({a - 1 for a in p.attr_maps.get(tv, set())} | {tv - 1})
    w.raw(p.raw_tail)
    return bytes(w.b)


# ---- reader ----
class R:
    def __init__(self, data):
        self.d = data
        self.o = 0

    def take(self, n):
        if self.o + n > len(self.d):
            raise ValueError("truncated at %d" % self.o)
        b = self.d[self.o:self.o + n]
        self.o += n
        return b

    def u32(self, n=1):
        v = struct.unpack("<%dI" % n, self.take(4 * n))
        return v if n > 1 else v[0]

    def u16(self, n):
        return struct.unpack("<%dH" % n, self.take(2 * n))

    def s(self, n):
        return self.take(n).decode()

    def ebitmap(self):
        unit, high, count = self.u32(3)
        if unit != 64:
            raise ValueError("unit")
        bits = set()
        for _ in range(count):
            st = self.u32()
            (word,) = struct.unpack("<Q", self.take(8))
            for i in range(64):
                if word >> i & 1:
                    bits.add(st + i)
        return bits if high else set()

    def level(self):
        return (self.u32(), frozenset(self.ebitmap()))

    def range(self):
        n = self.u32()
        sens = [self.u32() for _ in range(n)]
        lo = frozenset(self.ebitmap())
        hi = frozenset(self.ebitmap()) if n == 2 else lo
        return ((sens[0], lo), (sens[-1], hi))


def read_context(r, p):
    u, ro, t = r.u32(3)
    rng = r.range() if p.version >= 19 else ((0, frozenset()), (0, frozenset()))
    return (u, ro, t, rng)


def read_cons(r, p, n):
    out = []
    for _ in range(n):
        perms, ne = r.u32(2)
        exprs = []
        for _ in range(ne):
            et, attr, op = r.u32(3)
            names, ts = set(), None
            if et == 5:
                names = r.ebitmap()
                if p.version >= 29:
                    ts = (r.ebitmap(), r.ebitmap(), r.u32())
            exprs.append((et, attr, op, frozenset(names), ts and (frozenset(ts[0]), frozenset(ts[1]), ts[2])))
        out.append((perms, exprs))
    return out


def read_rules(r, p, n):
    out = []
    for _ in range(n):
        if p.version < 20:
            items = r.u32()
            vals = r.u32(items) if items > 1 else (r.u32(),)
            s, t, c, specified = vals[:4]
            en = ENABLED if specified & 0x80000000 else 0
            k = 4
            for kind in (ALLOWED, AUDITDENY, AUDITALLOW, TRANSITION, CHANGE, MEMBER):
                if specified & kind:
                    out.append([s, t, c, kind | en, vals[k]])
                    k += 1
            continue
        s, t, c, specified = r.u16(4)
        if specified & XPERMS:
            hd = r.take(2)
            out.append([s, t, c, specified, (hd[0], hd[1], tuple(r.u32(8)))])
        else:
            out.append([s, t, c, specified, r.u32()])
    return out


def decode(data):
    r = R(data)
    magic, ln = r.u32(2)
    if magic != MAGIC or r.take(ln) != IDENT:
        raise ValueError("not a policy image")
    v, cfg, nsym, nocon = r.u32(4)
    p = Policy(v, bool(cfg & CONFIG_MLS))
    p.reject_unknown, p.allow_unknown = bool(cfg & REJECT_UNKNOWN), bool(cfg & ALLOW_UNKNOWN)
    p.route_ext, p.getneigh_ext = bool(cfg & ROUTE_EXT), bool(cfg & GETNEIGH_EXT)
    p.extra_config = cfg & ~(CONFIG_MLS | REJECT_UNKNOWN | ALLOW_UNKNOWN | ROUTE_EXT | GETNEIGH_EXT)
    if v >= 22:
        p.polcaps = r.ebitmap()
    if v >= 23:
        p.permissive = r.ebitmap()
    for table in SYMS[:nsym]:
        nprim, nel = r.u32(2)
        p.nprim[table] = nprim
        for _ in range(nel):
            if table == "commons":
                ln, val, _np, npe = r.u32(4)
                name = r.s(ln)
                perms = {}
                for _ in range(npe):
                    pl, pv = r.u32(2)
                    perms[r.s(pl)] = pv
                p.commons[name] = {"value": val, "perms": perms}
            elif table == "classes":
                ln, ln2, val, _np, npe, ncons = r.u32(6)
                name = r.s(ln)
                com = r.s(ln2) if ln2 else None
                perms = {}
                for _ in range(npe):
                    pl, pv = r.u32(2)
                    perms[r.s(pl)] = pv
                cons = read_cons(r, p, ncons)
                vtrans = read_cons(r, p, r.u32()) if v >= 19 else []
                d = [0, 0, 0, 0]
                if v >= 27:
                    d[0], d[1], d[2] = r.u32(3)
                if v >= 28:
                    d[3] = r.u32()
                p.classes[name] = {"value": val, "common": com, "perms": perms, "cons": cons, "vtrans": vtrans,
                                   "defaults": tuple(d)}
            elif table == "roles":
                ln, val = r.u32(2)
                b = r.u32() if v >= 24 else 0
                name = r.s(ln)
                dom, types = r.ebitmap(), r.ebitmap()
                if name != "object_r":
                    p.roles[name] = {"value": val, "bounds": b, "dominates": dom, "types": types}
            elif table == "types":
                ln, val = r.u32(2)
                if v >= 24:
                    props, b = r.u32(2)
                    prim, attr = bool(props & 1), bool(props & 2)
                else:
                    prim, attr, b = bool(r.u32()), False, 0
                p.types[r.s(ln)] = {"value": val, "primary": prim, "attribute": attr, "bounds": b}
            elif table == "users":
                ln, val = r.u32(2)
                b = r.u32() if v >= 24 else 0
                name = r.s(ln)
                roles = r.ebitmap()
                rng, dflt = (r.range(), r.level()) if v >= 19 else (None, None)
                p.users[name] = {"value": val, "bounds": b, "roles": roles, "range": rng, "dflt": dflt}
            elif table == "bools":
                val, st, ln = r.u32(3)
                p.bools[r.s(ln)] = {"value": val, "state": st}
            elif table == "sens":
                ln, al = r.u32(2)
                name = r.s(ln)
                p.sens[name] = {"isalias": al, "level": r.level()}
            elif table == "cats":
                ln, val, al = r.u32(3)
                p.cats[r.s(ln)] = {"value": val, "isalias": al}
    p.avtab = read_rules(r, p, r.u32())
    if v >= 16:
        for _ in range(r.u32()):
            state, ne = r.u32(2)
            exprs = [tuple(r.u32(2)) for _ in range(ne)]
            tl = read_rules(r, p, r.u32())
            fl = read_rules(r, p, r.u32())
            p.cond.append([state, exprs, tl, fl])
    for _ in range(r.u32()):
        role, type_, new_role = r.u32(3)
        p.role_tr.append((role, type_, new_role, r.u32() if v >= 26 else 0))
    p.role_allow = [tuple(r.u32(2)) for _ in range(r.u32())]
    if v >= 25:
        for _ in range(r.u32()):
            name = r.s(r.u32())
            p.filename_tr.append((name,) + tuple(r.u32(4)))
    for kind in range(nocon):
        k = OCON_KINDS[kind]
        for _ in range(r.u32()):
            if k == "isid":
                e = (r.u32(), read_context(r, p))
            elif k in ("fs", "netif"):
                e = (r.s(r.u32()), read_context(r, p), read_context(r, p))
            elif k == "port":
                e = tuple(r.u32(3)) + (read_context(r, p),)
            elif k == "node":
                e = (tuple(r.take(4)), tuple(r.take(4)), read_context(r, p))
            elif k == "fsuse":
                beh, ln = r.u32(2)
                e = (beh, r.s(ln), read_context(r, p))
            elif k == "node6":
                e = (tuple(r.take(16)), tuple(r.take(16)), read_context(r, p))
            elif k == "ibpkey":
                (pre,) = struct.unpack(">Q", r.take(8))
                e = (pre,) + tuple(r.u32(2)) + (read_context(r, p),)
            else:
                ln, port = r.u32(2)
                e = (r.s(ln), port, read_context(r, p))
            p.ocon[kind].append(e)
    for _ in range(r.u32()):
        fstype = r.s(r.u32())
        entries = []
        for _ in range(r.u32()):
            path = r.s(r.u32())
            entries.append((path, r.u32(), read_context(r, p)))
        p.genfs.append((fstype, entries))
    if v >= 19:
        for _ in range(r.u32()):
            s, t = r.u32(2)
            c = r.u32() if v >= 21 else 0
            p.range_tr.append((s, t, c, r.range()))
    if v >= 20:
        for tv in range(1, p.nprim.get("types", 0) + 1):
            p.attr_maps[tv] = {b + 1 for b in r.ebitmap()} - {tv}
    if r.o != len(data):
        raise ValueError("%d bytes left over" % (len(data) - r.o))
    return p


def norm(x):
    """Dicts, sets and lists of them in one sorted, comparable form."""
    if isinstance(x, dict):
        return tuple(sorted((k, norm(v)) for k, v in x.items()))
    if isinstance(x, (set, frozenset)):
        return tuple(sorted(norm(v) for v in x))
    if isinstance(x, (list, tuple)):
        return tuple(norm(v) for v in x)
    return x


def canonical(p):
    """A form that is equal for equal policies: tables as sorted items, rules as multisets."""
    def rules(lst):
        return sorted(norm(x) for x in lst)
    d = {k: getattr(p, k) for k in ("version", "mls", "reject_unknown", "allow_unknown", "route_ext",
                                    "getneigh_ext", "extra_config")}
    d["polcaps"], d["permissive"] = sorted(p.polcaps), sorted(p.permissive)
    for t in SYMS:
        d[t] = norm(getattr(p, t))
    d["nprim"] = norm(p.nprim)
    d["avtab"] = rules(p.avtab)
    d["cond"] = [(norm(c[0]), norm(c[1]), rules(c[2]), rules(c[3])) for c in p.cond]
    d["role_tr"], d["role_allow"] = norm(p.role_tr), norm(p.role_allow)
    d["filename_tr"] = sorted(set(norm(p.filename_tr)))
    d["ocon"] = norm(p.ocon)
    d["genfs"] = norm(p.genfs)
    d["range_tr"] = rules(p.range_tr)
    d["attr_maps"] = sorted((k, tuple(sorted(v))) for k, v in p.attr_maps.items() if v)
    return d


# ---- the test images ----
def base(version=31, mls=False, kernel=True, skip=()):
    """A small policy every fixture grows from: users, roles, types and every kernel class."""
    p = Policy(version, mls)
    if mls or version >= 19:
        for i in range(2):
            p.sensitivity("s%d" % i, cats=range(16) if mls else ())
        for i in range(16):
            p.category("c%d" % i)
        if not mls:
            p.sens, p.cats = {}, {}
    if kernel:
        p.kernel_classes(skip)
    else:
        p.cls("process", KERNEL_CLASSES[1][1])
    for t in ("kernel_t", "unlabeled_t", "file_t", "user_t", "init_t"):
        p.type(t)
    p.role("system_r", types=["kernel_t", "init_t", "unlabeled_t", "file_t"])
    p.role("user_r", types=["user_t"])
    full = ((1, ()), (2, range(16))) if mls else ((0, ()), (0, ()))
    low = ((1, ()), (1, ())) if mls else ((0, ()), (0, ()))
    p.user("system_u", roles=["system_r", "object_r"], rng=full if mls else low, dflt=low[0])
    p.user("user_u", roles=["user_r"], rng=full if mls else low, dflt=low[0])
    p.allow("kernel_t", "kernel_t", "process", ["fork", "sigchld"])
    if version < 19:
        low = None
    ctx = lambda t, u="system_u", r="system_r": p.context(u, r, t, low or ((0, ()), (0, ())))
    for sid, t in ((1, "kernel_t"), (3, "unlabeled_t"), (27, "file_t")):
        p.ocon[0].append((sid, ctx(t)))
    return p, ctx


def full(version, mls):
    """Every part the format can hold at this version."""
    p, ctx = base(version, mls)
    p.common("file_common", ["ioctl", "read", "write"])
    p.cls("obj", ["frob", "twiddle"], common="file_common", defaults=(1, 2, 3, 1))
    p.classes["obj"]["cons"] = [(0x3, [(4, 1, 1, frozenset(), None), (5, 4, 1, frozenset({0, 2}),
                                        (frozenset({0, 2}), frozenset(), 0) if version >= 29 else None),
                                       (3, 0, 0, frozenset(), None)])]
    p.classes["obj"]["vtrans"] = [(0, [(5, 0x10 | 4, 2, frozenset({1}),
                                        (frozenset({1}), frozenset(), 0) if version >= 29 else None)])]
    p.type("domain", attribute=True)
    p.attr_of("user_t", "domain").attr_of("init_t", "domain")
    p.boolean("b_on", 1).boolean("b_off", 0)
    p.allow("user_t", "file_t", "file", ["read", "getattr"])
    p.rule(AUDITDENY, "user_t", "file_t", "file", 0xFFFFFFFE)
    p.rule(AUDITALLOW, "init_t", "file_t", "file", p.perms("file", ["write"]))
    p.rule(TRANSITION, "init_t", "file_t", "process", p.tv("user_t"))
    p.rule(MEMBER, "init_t", "file_t", "dir", p.tv("file_t"))
    p.rule(CHANGE, "init_t", "file_t", "file", p.tv("file_t"))
    if version >= 30:
        p.xperm(XP_ALLOWED, "user_t", "file_t", "file", 1, 0x54, [0x1, 0, 0, 0, 0, 0, 0, 0x80000000])
        p.xperm(XP_ALLOWED, "user_t", "file_t", "file", 2, 0, [0x10, 0, 0, 0, 0, 0, 0, 0])
        p.xperm(XP_DONTAUDIT, "user_t", "file_t", "file", 1, 0x54, [0x2] + [0] * 7)
    rule = lambda k, s, t, c, d: [p.tv(s), p.tv(t), p.cv(c), k, d]
    p.cond.append([1, [(1, 1)], [rule(ALLOWED | ENABLED, "user_t", "file_t", "dir", 1)],
                   [rule(ALLOWED, "user_t", "file_t", "chr_file", 3)]])
    p.cond.append([0, [(1, 1), (1, 2), (4, 0)], [rule(TRANSITION, "user_t", "file_t", "file", p.tv("init_t"))],
                   [rule(TRANSITION | ENABLED, "user_t", "file_t", "file", p.tv("kernel_t"))]])
    p.role_tr.append((p.role_value("system_r"), p.tv("file_t"), p.role_value("user_r"),
                      p.cv("process") if version >= 26 else 0))
    p.role_allow.append((p.role_value("system_r"), p.role_value("user_r")))
    if version >= 25:
        p.filename_tr.append(("passwd", p.tv("init_t"), p.tv("file_t"), p.cv("file"), p.tv("user_t")))
    if version >= 22:
        p.polcaps = {0, 1, 5}
    if version >= 23:
        p.permissive = {p.tv("user_t")}
    p.route_ext = p.getneigh_ext = True
    p.allow_unknown = True
    c = ctx("file_t")
    p.ocon[1].append(("ext4", c, c))
    p.ocon[2].append((6, 80, 8080, c))
    p.ocon[3].append(("eth0", c, c))
    p.ocon[4].append(((10, 0, 0, 0), (255, 0, 0, 0), c))
    p.ocon[5].append((1, "ext4", c))
    if version >= 17:
        p.ocon[6].append((tuple(range(16)), (255,) * 8 + (0,) * 8, c))
    if version >= 31:
        p.ocon[7].append((0xFE80000000000000, 1, 0x7FFF, c))
        p.ocon[8].append(("mlx0", 1, c))
    p.genfs.append(("proc", [("/sys", 0, c), ("/", 0, c)]))
    p.genfs.append(("tmpfs", [("/a", 7, c), ("/", 8, c)]))
    if mls:
        p.range_tr.append((p.tv("init_t"), p.tv("file_t"), p.cv("process") if version >= 21 else 0,
                           norm_range(((1, ()), (2, (0, 1))))))
    return p


def fixtures():
    out = {}
    for v in (20, 24, 27, 29, 30, 31):
        for mls in (False, True):
            out["full-v%d%s" % (v, "-mls" if mls else "")] = emit(full(v, mls))
    out["full-v19"] = emit(full(19, False))
    for v in (14, 32):
        out["header-v%d" % v] = emit(Policy(v), header_only=True)
    p, _ = base(18)
    p.mls = True
    out["mls-v18"] = emit(p)
    p, _ = base(19, mls=True)
    out["mls-v19"] = emit(p)
    p, _ = base(31)
    out["ocon7-v31"] = emit(p, ocon_count=7)
    out["bad-magic"] = emit(base(31)[0], magic=0x12345678)
    p, _ = base(31)
    p.roles = {"object_r": {"value": 2, "bounds": 0, "dominates": set(), "types": set()}, **p.roles}
    p.roles["system_r"]["value"], p.roles["user_r"]["value"] = 3, 4
    p.nprim["roles"] = 4
    for u in p.users.values():
        u["roles"] = {2, 3}
    out["object-r-2"] = emit(p)
    p, _ = base(31)
    p.roles = {"object_r": {"value": 1, "bounds": 0, "dominates": set(), "types": set()}, **p.roles}
    out["object-r-1"] = emit(p)
    p, _ = base(31)
    p.avtab = []
    out["empty-avtab"] = emit(p)
    p, _ = base(29)
    p.xperm(XP_ALLOWED, "user_t", "file_t", "file", 1, 1, [1] + [0] * 7)
    out["xperm-v29"] = emit(p)
    p, _ = base(31)
    p.allow("user_t", "file_t", "file", ["read"]).allow("user_t", "file_t", "file", ["write"])
    out["dup-allow"] = emit(p)
    p, _ = base(31)
    for _ in range(2):
        p.xperm(XP_ALLOWED, "user_t", "file_t", "file", 1, 1, [1] + [0] * 7)
    out["dup-xperm"] = emit(p)
    p, ctx = base(31)
    p.genfs.append(("tmpfs", [("/", 0, ctx("file_t")), ("/", 7, ctx("file_t"))]))
    out["dup-genfs"] = emit(p)
    p, ctx = base(31)
    p.genfs.append(("tmpfs", [("/", 0, ctx("file_t")), ("/a", 0, ctx("file_t"))]))
    out["genfs-order"] = emit(p)
    p, _ = base(31)
    for _ in range(2):
        p.filename_tr.append(("f", p.tv("init_t"), p.tv("file_t"), p.cv("file"), p.tv("user_t")))
    out["dup-filename-tr"] = emit(p)
    for depth in (3, 4):
        p, _ = base(31)
        names = ["b%d" % i for i in range(depth + 1)]
        for n in names:
            p.type(n)
        for a, b in zip(names, names[1:]):
            p.types[a]["bounds"] = p.tv(b)
        out["bounds-%d" % depth] = emit(p)
    # Bitmaps of the permissive map, in raw form: unit 32, and start bits out of order.
    p, _ = base(31)
    img = bytearray(emit(p))
    perm_at = 8 + len(IDENT) + 16 + 12  # after the capability bitmap (empty: three words)
    out["ebitmap-unit32"] = bytes(img[:perm_at]) + struct.pack("<III", 32, 64, 0) + bytes(img[perm_at + 12:])
    bad = struct.pack("<III", 64, 768, 2) + struct.pack("<IQ", 384, 1) + struct.pack("<IQ", 0, 1)
    out["ebitmap-order"] = bytes(img[:perm_at]) + bad + bytes(img[perm_at + 12:])
    # Missing kernel classes, with and without reject_unknown.
    for rej in (False, True):
        p, _ = base(31, skip=("bpf",))
        p.reject_unknown = rej
        p.allow_unknown = not rej
        out["no-bpf%s" % ("-reject" if rej else "")] = emit(p)
    out["decide"] = emit(decide())
    out["decide-mls"] = emit(decide(mls=True))
    out["decide-unknown"] = emit(decide(allow_unknown=True))
    out["decide-reload"] = emit(decide(bools=(("b_new", 1), ("b_keep", 1))))
    out["hooks"] = emit(hooks())
    out["hooks-reload"] = emit(hooks(reload=True))
    out["labels"] = emit(labels())
    out["net"] = emit(net_policy())
    out["net-ext"] = emit(net_policy(ext=True))
    out["net-qemu"] = emit(net_policy(qemu=True))
    out["seombrifs"] = emit(fs_policy())
    out["seombrifs-reload"] = emit(fs_policy(reload=True))
    return out


def decide(version=31, mls=False, bools=(("b_keep", 0), ("b_gone", 1)), node_perms=("recvfrom",),
           allow_unknown=False):
    """The policy of the decision tests: a permissive domain, a bounded type, a role change
    without its allow rule, an incomplete class, booleans and their rule blocks, labelling
    entries and a user with two roles of three types each."""
    p = Policy(version, mls)
    if mls:
        p.sensitivity("s0", cats=range(16)).sensitivity("s1", cats=range(16))
        for i in range(16):
            p.category("c%d" % i)
    skip = ("node",)
    p.kernel_classes(skip)
    p.cls("node", node_perms)
    p.allow_unknown = allow_unknown
    for t in ("kernel_t", "unlabeled_t", "file_t", "user_t", "init_t", "perm_t", "bounded_t", "port_t", "a_t",
              "b_t", "c_t", "d_t", "e_t", "f_t"):
        p.type(t)
    p.type("domain", attribute=True)
    p.attr_of("user_t", "domain").attr_of("perm_t", "domain")
    p.types["bounded_t"]["bounds"] = p.tv("user_t")
    p.permissive = {p.tv("perm_t")}
    p.role("system_r", types=["kernel_t", "init_t", "unlabeled_t", "file_t", "port_t"])
    p.role("user_r", types=["user_t", "perm_t", "bounded_t"])
    p.role("r3a", types=["a_t", "b_t", "c_t"])
    p.role("r3b", types=["d_t", "e_t", "f_t"])
    lo = ((1, ()), (1, ())) if mls else ((0, ()), (0, ()))
    full = ((1, ()), (2, range(16))) if mls else lo
    p.user("system_u", roles=["system_r", "object_r"], rng=full, dflt=lo[0])
    p.user("user_u", roles=["user_r", "object_r"], rng=full, dflt=lo[0])
    p.user("two_u", roles=["r3a", "r3b"], rng=full, dflt=lo[0])
    p.common("x_common", ["x"])
    for name, state in bools:
        p.boolean(name, state)
    # Kernel classes map by name, so these rules name the policy's own values.
    p.allow("kernel_t", "kernel_t", "process", ["fork", "transition", "dyntransition"])
    p.allow("domain", "file_t", "file", ["read", "getattr"])
    p.rule(AUDITDENY, "domain", "file_t", "file", 0xFFFFFFFE)
    p.rule(AUDITDENY, "user_t", "init_t", "file", ~p.perms("file", ["write"]) & 0xFFFFFFFF)
    p.allow("bounded_t", "file_t", "file", ["read", "write"])
    p.allow("user_t", "init_t", "process", ["fork", "transition", "dyntransition"])
    p.allow("kernel_t", "a_t", "process", ["transition"])
    p.allow("kernel_t", "c_t", "process", ["transition"])
    p.allow("kernel_t", "e_t", "process", ["transition"])
    p.rule(TRANSITION, "init_t", "file_t", "file", p.tv("port_t"))
    p.rule(TRANSITION, "kernel_t", "file_t", "process", p.tv("init_t"))
    p.xperm(XP_ALLOWED, "user_t", "file_t", "chr_file", 1, 0x54, [0x2] + [0] * 7)
    p.xperm(XP_DONTAUDIT, "user_t", "file_t", "chr_file", 1, 0x54, [0x4] + [0] * 7)
    p.allow("user_t", "file_t", "chr_file", ["ioctl"])
    # Files change label only when the task doing it is kernel_t.
    kernel_bit = frozenset({p.tv("kernel_t") - 1})
    p.classes["file"]["vtrans"] = [(0, [(5, 0x10 | 4, 1, kernel_bit, (kernel_bit, frozenset(), 0))])]
    p.rule(AUDITDENY, "kernel_t", "kernel_t", "node", 0)
    for r in ("user_r", "r3a", "r3b"):
        p.role_allow.append((p.role_value("system_r"), p.role_value(r)))
    rule = lambda k, s_, t, c, d: [p.tv(s_), p.tv(t), p.cv(c), k, d]
    nb = len(p.bools)
    if nb >= 1:
        # b_keep true: init_t may read the file class of user_t; false: may write it.
        p.cond.append([0, [(1, 1)], [rule(ALLOWED, "init_t", "user_t", "file", p.perms("file", ["read"]))],
                       [rule(ALLOWED | ENABLED, "init_t", "user_t", "file", p.perms("file", ["write"]))]])
        # Eleven terms: more than the evaluation stack holds, so the result is undefined.
        p.cond.append([1, [(1, 1)] * 11,
                       [rule(ALLOWED | ENABLED, "init_t", "user_t", "dir", p.perms("dir", ["read"]))],
                       [rule(ALLOWED, "init_t", "user_t", "dir", p.perms("dir", ["write"]))]])
    c = lambda t, u="system_u", r="system_r": p.context(u, r, t, lo)
    for sid, t in ((1, "kernel_t"), (3, "unlabeled_t"), (27, "file_t"), (5, "file_t")):
        p.ocon[0].append((sid, c(t)))
    p.ocon[2].append((6, 80, 80, c("port_t")))
    p.ocon[3].append(("eth0", c("port_t"), c("port_t")))
    p.ocon[4].append(((10, 0, 0, 0), (255, 0, 0, 0), c("port_t")))
    p.ocon[6].append(((0xFE, 0x80) + (0,) * 14, (0xFF,) * 8 + (0,) * 8, c("port_t")))
    if version >= 31:
        p.ocon[7].append((0xFE80000000000000, 1, 0x7FFF, c("port_t")))
        p.ocon[8].append(("mlx0", 1, c("port_t")))
    p.ocon[5].append((1, "ext4", c("file_t")))
    p.genfs.append(("proc", [("/sys", 0, c("port_t")), ("/", 0, c("file_t"))]))
    return p


def seeds():
    """Small images (a few KiB): the process class alone, every part of the format."""
    out = {}
    for v in (19, 20, 24, 29, 31):
        for mls in (False, True):
            if mls and v < 19:
                continue
            p, ctx = base(v, mls, kernel=False)
            p.cls("file", FILE[:6])
            p.common("c", ["x", "y"])
            p.cls("obj", ["z"], common="c", defaults=(1, 2, 3, 1))
            p.classes["obj"]["cons"] = [(1, [(4, 1, 1, frozenset(), None), (5, 4, 2, frozenset({1}),
                                          (frozenset({1}), frozenset(), 0) if v >= 29 else None),
                                         (2, 0, 0, frozenset(), None)])]
            p.type("domain", attribute=True)
            p.attr_of("user_t", "domain")
            p.boolean("b", 1)
            p.allow("domain", "file_t", "file", ["read"])
            p.rule(TRANSITION, "init_t", "file_t", "process", p.tv("user_t"))
            if v >= 30:
                p.xperm(XP_ALLOWED, "user_t", "file_t", "file", 1, 0x54, [1] + [0] * 7)
            rule = lambda k, s_, t, c, d: [p.tv(s_), p.tv(t), p.cv(c), k, d]
            p.cond.append([1, [(1, 1), (2, 0)], [rule(ALLOWED, "init_t", "user_t", "file", 1)],
                           [rule(ALLOWED | ENABLED, "init_t", "user_t", "file", 2)]])
            p.role_allow.append((2, 3))
            c = ctx("file_t")
            p.ocon[1].append(("ext4", c, c))
            p.ocon[2].append((6, 80, 80, c))
            p.ocon[5].append((1, "ext4", c))
            if v >= 31:
                p.ocon[8].append(("mlx0", 1, c))
            p.genfs.append(("proc", [("/a", 0, c), ("/", 0, c)]))
            if mls:
                p.range_tr.append((p.tv("init_t"), p.tv("file_t"), p.cv("process") if v >= 21 else 0,
                                   norm_range(((1, ()), (2, (0,))))))
            p.route_ext = True
            out["v%d%s" % (v, "-mls" if mls else "")] = emit(p)
    return out


def hooks(reload=False):
    """The policy of the hook tests: user_t may signal other_t only with signull and sigchld,
    holds chown and syslog of the capabilities, may set "exec" and "fscreate" but not
    "current"; cur_t may set "current"; user_t may read file_t files and, after the reload,
    only open them."""
    p = Policy(31)
    p.kernel_classes()
    for t in ("kernel_t", "unlabeled_t", "file_t", "user_t", "other_t", "cur_t", "exec_t"):
        p.type(t)
    p.role("system_r", types=["kernel_t", "unlabeled_t", "file_t", "user_t", "other_t", "cur_t", "exec_t"])
    p.user("system_u", roles=["system_r", "object_r"], rng=((0, ()), (0, ())), dflt=(0, ()))
    p.allow("kernel_t", "kernel_t", "process", ["fork", "sigchld"])
    p.allow("user_t", "other_t", "process", ["signull", "sigchld"])
    p.allow("user_t", "user_t", "capability", ["chown"])
    p.allow("user_t", "user_t", "capability2", ["syslog"])
    p.allow("user_t", "user_t", "process", ["setexec", "setfscreate"])
    p.allow("cur_t", "cur_t", "process", ["setcurrent", "dyntransition"])
    p.allow("cur_t", "user_t", "process", ["dyntransition"])
    p.allow("user_t", "file_t", "file", ["open"] if reload else ["read", "open"])
    for t in ("user_t", "other_t"):
        p.allow(t, "unlabeled_t", "filesystem", ["mount"])
    p.polcaps = {1}
    c = lambda t: p.context("system_u", "system_r", t, ((0, ()), (0, ())))
    for sid, t in ((1, "kernel_t"), (3, "unlabeled_t"), (5, "file_t"), (27, "file_t")):
        p.ocon[0].append((sid, c(t)))
    return p


def labels():
    """The policy of the labelling tests: libtest labels by per-path rules, "proc"-named
    test mounts by /status and /, tmpfs and trans_test by transition from the creator."""
    p = Policy(31)
    p.kernel_classes()
    names = ("kernel_t", "unlabeled_t", "file_t", "lib_t", "proc_t", "status_t", "ctx_t", "def_t", "tmp_t",
             "new_t")
    for t in names:
        p.type(t)
    p.role("system_r", types=list(names))
    p.user("system_u", roles=["system_r", "object_r"], rng=((0, ()), (0, ())), dflt=(0, ()))
    p.allow("kernel_t", "kernel_t", "process", ["fork", "sigchld"])
    # Any label may be mounted, relabelled and associated: the cases are about labels.
    p.type("any_type", attribute=True)
    for t in names:
        p.attr_of(t, "any_type")
    p.allow("any_type", "any_type", "filesystem", ["mount", "remount", "unmount", "getattr", "relabelfrom",
                                                    "relabelto", "associate"])
    p.allow("any_type", "any_type", "file", ["relabelfrom", "relabelto", "getattr", "setattr"])
    p.allow("kernel_t", "kernel_t", "capability2", ["mac_admin"])
    c = lambda t: p.context("system_u", "system_r", t, ((0, ()), (0, ())))
    for sid, t in ((1, "kernel_t"), (3, "unlabeled_t"), (5, "file_t"), (27, "file_t")):
        p.ocon[0].append((sid, c(t)))
    p.ocon[5].append((2, "tmpfs", c("tmp_t")))
    p.ocon[5].append((2, "trans_test", c("tmp_t")))
    p.genfs.append(("libtest", [("/", 0, c("lib_t"))]))
    p.genfs.append(("proc", [("/status", 0, c("status_t")), ("/", 0, c("proc_t"))]))
    p.rule(TRANSITION, "kernel_t", "tmp_t", "file", p.tv("new_t"))
    return p


def net_policy(ext=False, qemu=False):
    """The policy of the network hook tests. user_t may create, bind, connect and use its own
    sockets of the classes the tests make, bind ports of port_t but not of priv_t, read
    route state and relay audit messages; it may not "connectto" or "sendto" peer_t's
    sockets, nor ask the audit socket for its state. sock_t is what "sockcreate" names. The
    extended form turns on network_peer_controls and extended_socket_class and sets both
    netlink configuration bits; kernel_t may send packets marked pkt_t but user_t may not.
    The form of the QEMU suite also lets kernel_t switch enforcing on and move into user_t,
    and both use every file, so that only the socket rules decide."""
    p = Policy(31)
    p.kernel_classes()
    names = ("kernel_t", "unlabeled_t", "file_t", "user_t", "peer_t", "sock_t", "port_t", "priv_t", "node_t",
             "netif_t", "eth_t", "pkt_t")
    for t in names:
        p.type(t)
    p.role("system_r", types=list(names))
    p.user("system_u", roles=["system_r", "object_r"], rng=((0, ()), (0, ())), dflt=(0, ()))
    p.allow("kernel_t", "kernel_t", "process", ["fork", "sigchld"] + (["setcurrent", "dyntransition"] if qemu else []))
    sock = ["create", "bind", "connect", "listen", "accept", "read", "write", "getattr", "getopt", "setopt",
            "shutdown", "sendto"]
    for cls in ("tcp_socket", "udp_socket", "rawip_socket", "sctp_socket", "icmp_socket", "dccp_socket"):
        connects = cls in ("tcp_socket", "sctp_socket", "dccp_socket")
        p.allow("user_t", "user_t", cls, sock + ["node_bind"])
        p.allow("user_t", "node_t", cls, ["node_bind"])
        p.allow("user_t", "port_t", cls, ["name_bind"] + (["name_connect"] if connects else []))
    for cls in ("unix_stream_socket", "unix_dgram_socket", "socket", "packet_socket", "alg_socket"):
        p.allow("user_t", "user_t", cls, sock + (["connectto"] if cls == "unix_stream_socket" else []))
    p.allow("user_t", "sock_t", "unix_stream_socket", ["create", "connectto", "getopt"])
    for cls in ("unix_stream_socket", "unix_dgram_socket", "tcp_socket"):
        p.allow("peer_t", "peer_t", cls, ["create"])
    p.allow("user_t", "user_t", "netlink_route_socket", sock + ["nlmsg_read"])
    p.allow("user_t", "user_t", "netlink_audit_socket", sock + ["nlmsg_relay"])
    for cls in ("netlink_generic_socket", "netlink_seombri_socket", "netlink_socket"):
        p.allow("user_t", "user_t", cls, sock)
    p.allow("user_t", "user_t", "tun_socket", ["create", "relabelfrom", "relabelto", "attach_queue"])
    p.allow("kernel_t", "pkt_t", "packet", ["send", "recv", "forward_in", "forward_out"])
    p.allow("kernel_t", "user_t", "packet", ["relabelto"])
    p.allow("user_t", "peer_t", "unix_stream_socket", ["create", "bind", "listen"])
    p.allow("user_t", "peer_t", "unix_dgram_socket", ["create", "bind"])
    p.allow("user_t", "user_t", "process", ["setsockcreate"] + (["fork"] if qemu else []))
    if qemu:
        p.type("any_type", attribute=True)
        for t in names:
            p.attr_of(t, "any_type")
        p.allow("kernel_t", "kernel_t", "security", [n for n in KERNEL_CLASSES[0][1]])
        p.allow("kernel_t", "user_t", "process", ["dyntransition"])
        for d in ("kernel_t", "user_t"):
            p.allow(d, "any_type", "fd", ["use"])
            p.allow(d, "any_type", "process", ["sigchld", "signal", "sigkill", "signull", "getattr"])
            p.allow(d, "any_type", "filesystem", ["mount", "unmount", "getattr", "associate"])
            extra = {"file": ["execute_no_trans", "entrypoint"],
                     "dir": ["add_name", "remove_name", "reparent", "search", "rmdir"]}
            for cls in ("file", "dir", "chr_file", "lnk_file", "blk_file", "fifo_file", "sock_file"):
                p.allow(d, "any_type", cls, FILE + extra.get(cls, []))
            p.allow(d, "any_type", "capability", CAP)
            p.allow(d, "any_type", "capability2", CAP2)
            p.allow(d, "any_type", "system", ["syslog_read", "module_request"])
    if ext:
        p.polcaps = {0, 2}
        p.route_ext = p.getneigh_ext = True
    c = lambda t: p.context("system_u", "system_r", t, ((0, ()), (0, ())))
    for sid, t in ((1, "kernel_t"), (2, "kernel_t"), (3, "unlabeled_t"), (5, "file_t"), (27, "file_t"),
                   (9, "port_t"), (10, "netif_t"), (12, "node_t")):
        p.ocon[0].append((sid, c(t)))
    for proto in (6, 132):
        p.ocon[2].append((proto, 1, 1023, c("priv_t")))
    for low, high in ((32767, 32768), (40001, 40001), (60999, 61000)):
        p.ocon[2].append((6, low, high, c("priv_t")))
    p.ocon[3].append(("eth7", c("eth_t"), c("eth_t")))
    p.ocon[4].append(((10, 0, 0, 0), (255, 0, 0, 0), c("node_t")))
    return p


def fs_policy(reload=False):
    """The policy of the seombrifs tests: two booleans that swap places in the reload, a
    file-name transition for "my file", and kernel_t allowed every "security" request."""
    p = hooks()
    for name, state in ((("b_two", 1), ("b_one", 0)) if reload else (("b_one", 0), ("b_two", 1))):
        p.boolean(name, state)
    p.filename_tr.append(("my file", p.tv("user_t"), p.tv("file_t"), p.cv("file"), p.tv("other_t")))
    p.allow("kernel_t", "kernel_t", "security", [n for n in KERNEL_CLASSES[0][1]])
    p.ocon[0].append((2, p.context("system_u", "system_r", "kernel_t", ((0, ()), (0, ())))))
    # The tests' task (kernel_t) mounts seombrifs and works its files.
    p.allow("kernel_t", "unlabeled_t", "filesystem", ["mount", "unmount", "getattr"])
    common = ["read", "write", "open", "getattr", "ioctl", "append"]
    more = {"dir": ["search", "add_name", "remove_name"], "file": ["create", "setattr", "unlink", "map", "execute"],
            "chr_file": []}
    for t in ("unlabeled_t", "file_t", "kernel_t"):
        for cls in ("file", "dir", "chr_file"):
            p.allow("kernel_t", t, cls, common + more[cls])
    return p


def bench_policy():
    """20,000 rules; src_t and dst_t have 8 attributes each, so one decision looks up 81
    attribute pairs."""
    p = Policy(31)
    p.kernel_classes()
    for t in ("kernel_t", "unlabeled_t", "src_t", "dst_t"):
        p.type(t)
    for i in range(8):
        p.type("sa%d" % i, attribute=True).type("da%d" % i, attribute=True)
        p.attr_of("src_t", "sa%d" % i).attr_of("dst_t", "da%d" % i)
    fillers = ["f%d" % i for i in range(200)]
    for t in fillers:
        p.type(t)
    p.role("system_r", types=["kernel_t", "unlabeled_t", "src_t", "dst_t"])
    p.user("system_u", roles=["system_r"])
    for i in range(8):
        for j in range(8):
            p.allow("sa%d" % i, "da%d" % j, "file", [FILE[(i + j) % len(FILE)]])
    n = len(p.avtab)
    for i in range(200):
        for j in range(100):
            if n >= 20000:
                break
            p.allow(fillers[i], fillers[j], "file", ["read"])
            n += 1
    assert len(p.avtab) == 20000
    c = p.context("system_u", "system_r", "kernel_t")
    p.ocon[0].append((1, c))
    p.ocon[0].append((3, p.context("system_u", "system_r", "unlabeled_t")))
    return p


def write_arrays(path, arrays):
    import os
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write("/* Written by tools/seombri_policy.py: policy images as arrays. */\n")
        for name, data in arrays:
            f.write("static const unsigned char %s[%d] = {\n" % (name, len(data)))
            for i in range(0, len(data), 16):
                f.write("\t" + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",\n")
            f.write("};\n")


def main(argv):
    if len(argv) >= 3 and argv[1] == "fixtures":
        import os
        os.makedirs(argv[2], exist_ok=True)
        for name, data in fixtures().items():
            with open(os.path.join(argv[2], name + ".bin"), "wb") as f:
                f.write(data)
        return 0
    if len(argv) >= 3 and argv[1] == "seeds":
        import os
        os.makedirs(argv[2], exist_ok=True)
        for name, data in seeds().items():
            with open(os.path.join(argv[2], name), "wb") as f:
                f.write(data)
        return 0
    if len(argv) >= 3 and argv[1] == "cheader":
        write_arrays(argv[2], [("seombri_policy_plain", emit(decide())), ("seombri_policy_mls", emit(decide(mls=True)))])
        return 0
    if len(argv) >= 3 and argv[1] == "benchheader":
        write_arrays(argv[2], [("seombri_policy_bench", emit(bench_policy()))])
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        a, b = (canonical(decode(open(f, "rb").read())) for f in argv[2:4])
        if a == b:
            return 0
        for k in a:
            if a[k] != b.get(k):
                if isinstance(a[k], (list, tuple)) and isinstance(b.get(k), (list, tuple)):
                    only_a = [x for x in a[k] if x not in b[k]]
                    only_b = [x for x in b[k] if x not in a[k]]
                    print("differs in %s:\n  only in the first: %r\n  only in the second: %r" % (k, only_a, only_b))
                else:
                    print("differs in %s:\n  %r\n  %r" % (k, a[k], b.get(k)))
        return 1
    if len(argv) == 3 and argv[1] == "dump":
        for k, v in canonical(decode(open(argv[2], "rb").read())).items():
            print(k, v)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
