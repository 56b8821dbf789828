// The common middle part of a security module's audit record: who asked (pid and command)
// and the object of the decision, by kind; and the packet readers that describe a packet's
// addresses and ports for such a record.
#include <ombri/audit.h>
#include <ombri/af_unix.h>
#include <ombri/byteorder.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/lsm_audit.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <uapi/ombri/socket.h>

namespace {

constexpr u8 IPPROTO_TCP_ = 6;
constexpr u8 IPPROTO_UDP_ = 17;
constexpr u8 IPPROTO_DCCP_ = 33;
constexpr u8 IPPROTO_SCTP_ = 132;
constexpr int IPV4_MIN_HEADER = 20;
constexpr int IPV6_HEADER = 40;
// Bytes 6 and 7 of the IPv4 header hold three flag bits above a 13-bit offset. 0x2000 (more
// fragments, offset 0) masks to 0, a first fragment; 0x20b9 masks to 0xb9, a later one.
constexpr u16 IP_OFFSET_MASK = 0x1fff;

// Reads a big-endian value byte by byte, so p needs no alignment: 0x1f, 0x90 gives 8080.
u16 net16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }

// Copies len bytes at offset of the packet into buf: from the linear data when they are
// all there, else gathered from the whole packet. False when the packet is shorter.
bool packet_bytes(const struct sk_buff *skb, int offset, void *buf, int len)
{
	// A negative offset would enlarge the difference below and pass the length test, so it is
	// refused first.
	if (offset < 0)
		return false;
	// The cast keeps the subtraction signed: with 30 linear bytes and offset 40 it gives -10 and
	// falls through to skb_copy_bits, where an unsigned result would wrap to a huge length.
	if ((int)skb_headlen(skb) - offset >= len) {
		memcpy(buf, skb->data + offset, (size_t)len);
		return true;
	}
	return skb_copy_bits(skb, offset, buf, len) == 0;
}

// The protocols whose header begins with a 2-byte source port and a 2-byte destination port, which
// is what the IPv4 reader relies on.
bool is_port_protocol(u8 proto)
{
	return proto == IPPROTO_TCP_ || proto == IPPROTO_UDP_ || proto == IPPROTO_DCCP_ || proto == IPPROTO_SCTP_;
}

// Address and port are in network order. A zero one is left out of the record, so a missing field
// means it was unset or zero.
void print_ipv4_addr(struct audit_buffer *ab, __be32 addr, __be16 port, const char *name1, const char *name2)
{
	if (addr)
		audit_log_format(ab, " %s=%pI4", name1, &addr);
	if (port)
		audit_log_format(ab, " %s=%d", name2, be16_to_cpu(port));
}

void print_ipv6_addr(struct audit_buffer *ab, const struct in6_addr *addr, __be16 port, const char *name1,
		     const char *name2)
{
	// The all-zero address, which is omitted just as a zero IPv4 address is.
	static const struct in6_addr any = {};
	if (memcmp(addr, &any, sizeof(any)))
		audit_log_format(ab, " %s=%pI6c", name1, addr);
	if (port)
		audit_log_format(ab, " %s=%d", name2, be16_to_cpu(port));
}

void audit_log_dev_ino(struct audit_buffer *ab, struct inode *inode)
{
	// A dentry may have no inode; the record then simply lacks both fields.
	if (!inode)
		return;
	audit_log_format(ab, " dev=");
	audit_log_untrustedstring(ab, inode->i_sb->s_id);
	audit_log_format(ab, " ino=%lu", inode->i_ino);
}

void audit_log_dentry_name(struct audit_buffer *ab, struct dentry *dentry)
{
	// The lock keeps a rename from changing the name while it is being copied into the record.
	spin_lock(&dentry->d_lock);
	audit_log_format(ab, " name=");
	audit_log_untrustedstring(ab, (const char *)dentry->d_name.name);
	spin_unlock(&dentry->d_lock);
}

void dump_unix_address(struct audit_buffer *ab, struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	// The acquire load must come before u->path is read, so that a path stored before the address
	// was published is seen along with it. An unbound socket has no address and logs nothing.
	struct unix_address *addr = __atomic_load_n(&u->addr, __ATOMIC_ACQUIRE);
	if (!addr)
		return;
	if (u->path.dentry) {
		audit_log_d_path(ab, " path=", &u->path);
		return;
	}
	// addr->len counts the family field too: a length of 8 leaves 6 bytes of name.
	int len = addr->len - (int)sizeof(short);
	const char *p = addr->name->sun_path;
	audit_log_format(ab, " path=");
	if (len <= 0)
		return;
	// An abstract name starts with a NUL and may hold any byte.
	if (*p)
		audit_log_untrustedstring(ab, p);
	else
		audit_log_n_hex(ab, (const unsigned char *)p, (size_t)len);
}

// Writes the calling task's pid and command, then the fields for a->type. The type selects which
// member of a->u is read, so the caller must have set the two together.
void dump_common_audit_data(struct audit_buffer *ab, struct common_audit_data *a)
{
	char comm[sizeof(current->comm)];
	audit_log_format(ab, " pid=%d comm=", task_tgid_nr(current));
	// The name is copied under the task lock, so it cannot change halfway, and logged after the
	// lock is dropped.
	task_lock(current);
	memcpy(comm, current->comm, sizeof(comm));
	task_unlock(current);
	// Guarantees a terminator whatever was copied, since the logging call below takes a string.
	comm[sizeof(comm) - 1] = 0;
	audit_log_untrustedstring(ab, comm);

	switch (a->type) {
	case LSM_AUDIT_DATA_NONE:
		return;
	case LSM_AUDIT_DATA_IPC:
		audit_log_format(ab, " key=%d ", a->u.ipc_id);
		break;
	case LSM_AUDIT_DATA_CAP:
		audit_log_format(ab, " capability=%d ", a->u.cap);
		break;
	case LSM_AUDIT_DATA_PATH:
		audit_log_d_path(ab, " path=", &a->u.path);
		audit_log_dev_ino(ab, a->u.path.dentry ? a->u.path.dentry->d_inode : nullptr);
		break;
	case LSM_AUDIT_DATA_FILE:
		audit_log_d_path(ab, " path=", &a->u.file->f_path);
		audit_log_dev_ino(ab, file_inode(a->u.file));
		break;
	case LSM_AUDIT_DATA_IOCTL_OP:
		audit_log_d_path(ab, " path=", &a->u.op->path);
		audit_log_dev_ino(ab, a->u.op->path.dentry ? a->u.op->path.dentry->d_inode : nullptr);
		audit_log_format(ab, " ioctlcmd=0x%hx", a->u.op->cmd);
		break;
	case LSM_AUDIT_DATA_DENTRY:
		audit_log_dentry_name(ab, a->u.dentry);
		audit_log_dev_ino(ab, a->u.dentry->d_inode);
		break;
	case LSM_AUDIT_DATA_INODE: {
		// Finds some name for the inode and takes a reference on that dentry, dropped by dput. An
		// inode with no dentry is logged by device and number alone.
		struct dentry *dentry = d_find_alias(a->u.inode);
		if (dentry) {
			audit_log_dentry_name(ab, dentry);
			dput(dentry);
		}
		audit_log_dev_ino(ab, a->u.inode);
		break;
	}
	case LSM_AUDIT_DATA_TASK: {
		struct task_struct *tsk = a->u.tsk;
		if (tsk) {
			pid_t pid = task_tgid_nr(tsk);
			// A null task or a pid of 0 adds no fields.
			if (pid) {
				char tskcomm[sizeof(tsk->comm)];
				task_lock(tsk);
				memcpy(tskcomm, tsk->comm, sizeof(tskcomm));
				task_unlock(tsk);
				tskcomm[sizeof(tskcomm) - 1] = 0;
				audit_log_format(ab, " opid=%d ocomm=", pid);
				audit_log_untrustedstring(ab, tskcomm);
			}
		}
		break;
	}
	case LSM_AUDIT_DATA_NET: {
		struct lsm_network_audit *n = a->u.net;
		if (n->sk) {
			// The socket's own addresses: only Unix sockets exist here yet.
			if (n->sk->__sk_common.skc_family == AF_UNIX)
				dump_unix_address(ab, n->sk);
		}
		// Independent of the socket part above, so one record can carry both. For any other family
		// no addresses or ports are printed.
		switch (n->family) {
		case AF_INET:
			print_ipv4_addr(ab, n->fam.v4.saddr, n->sport, "saddr", "src");
			print_ipv4_addr(ab, n->fam.v4.daddr, n->dport, "daddr", "dest");
			break;
		case AF_INET6:
			print_ipv6_addr(ab, &n->fam.v6.saddr, n->sport, "saddr", "src");
			print_ipv6_addr(ab, &n->fam.v6.daddr, n->dport, "daddr", "dest");
			break;
		}
		if (n->netif > 0) {
			// The lookup takes a reference that dev_put returns. If the interface has gone
			// meanwhile, the field is left out.
			struct net_device *dev = dev_get_by_index(&init_net, n->netif);
			if (dev) {
				audit_log_format(ab, " netif=%s", dev->name);
				dev_put(dev);
			}
		}
		break;
	}
	case LSM_AUDIT_DATA_KEY:
		audit_log_format(ab, " key_serial=%u", (u32)a->u.key_struct.key);
		if (a->u.key_struct.key_desc) {
			audit_log_format(ab, " key_desc=");
			audit_log_untrustedstring(ab, a->u.key_struct.key_desc);
		}
		break;
	case LSM_AUDIT_DATA_KMOD:
		audit_log_format(ab, " kmod=");
		audit_log_untrustedstring(ab, a->u.kmod_name);
		break;
	case LSM_AUDIT_DATA_IBPKEY: {
		// The prefix fills the leading bytes of a zeroed address, so that it can be printed in
		// IPv6 notation.
		struct in6_addr sbn_pfx = {};
		memcpy(&sbn_pfx.s6_addr, &a->u.ibpkey->subnet_prefix, sizeof(a->u.ibpkey->subnet_prefix));
		audit_log_format(ab, " pkey=0x%x subnet_prefix=%pI6c", a->u.ibpkey->pkey, &sbn_pfx);
		break;
	}
	case LSM_AUDIT_DATA_IBENDPORT:
		audit_log_format(ab, " device=%s port_num=%u", a->u.ibendport->dev_name, a->u.ibendport->port);
		break;
	}
}

} // namespace

// Builds one record: pre_audit's fields, the common part, then post_audit's. Both callbacks are
// optional and get a as their second argument. When no buffer can be had, neither callback runs
// and the caller is not told.
extern "C" void common_lsm_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
				 void (*post_audit)(struct audit_buffer *, void *))
{
	if (!a)
		return;
	// Atomic allocation lets this be called where sleeping is not allowed; __GFP_NOWARN keeps a
	// failed allocation quiet.
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC | __GFP_NOWARN, AUDIT_AVC);
	if (!ab)
		return;
	if (pre_audit)
		pre_audit(ab, a);
	dump_common_audit_data(ab, a);
	if (post_audit)
		post_audit(ab, a);
	audit_log_end(ab);
}

// Fills the addresses, and the ports where they can be read, into ad->u.net, which the caller must
// have pointed at a record. 0 does not promise ports: they keep their earlier values when unread,
// so the caller should start from zeroed ones. -EINVAL can also come after the addresses and
// *proto were written, for a protocol without ports.
extern "C" int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	u8 ih[IPV4_MIN_HEADER];
	int noff = skb_network_offset(skb);
	if (!packet_bytes(skb, noff, ih, sizeof(ih)))
		return -EINVAL;
	struct lsm_network_audit *n = ad->u.net;
	// Source address at bytes 12 to 15, destination at 16 to 19, protocol at byte 9. Copied
	// unconverted, as the record keeps network order.
	memcpy(&n->fam.v4.saddr, ih + 12, 4);
	memcpy(&n->fam.v4.daddr, ih + 16, 4);
	if (proto)
		*proto = ih[9];
	// A later fragment carries no transport header.
	if (net16(ih + 6) & IP_OFFSET_MASK)
		return 0;
	if (!is_port_protocol(ih[9]))
		return -EINVAL;
	// Without a recorded transport offset there is nowhere to read ports from, which is not an
	// error.
	if (!skb_transport_header_was_set(skb))
		return 0;
	// The ports are read only when the packet holds them; a packet cut short has none.
	u8 ports[4];
	if (!packet_bytes(skb, skb_transport_offset(skb), ports, sizeof(ports)))
		return 0;
	memcpy(&n->sport, ports, 2);
	memcpy(&n->dport, ports + 2, 2);
	return 0;
}

// The IPv6 counterpart, with the same demands on ad->u.net. The transport protocol is found by
// walking the extension headers, so *proto is left unwritten when that walk fails.
extern "C" int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	u8 ip6[IPV6_HEADER];
	int offset = skb_network_offset(skb);
	if (!packet_bytes(skb, offset, ip6, sizeof(ip6)))
		return -EINVAL;
	struct lsm_network_audit *n = ad->u.net;
	memcpy(&n->fam.v6.saddr, ip6 + 8, 16);
	memcpy(&n->fam.v6.daddr, ip6 + 24, 16);
	u8 nexthdr = ip6[6];
	__be16 frag_off;
	// Starts right behind the fixed 40-byte header. nexthdr goes in as the first header's type and
	// comes back as that of the header at the returned offset.
	offset = ipv6_skip_exthdr(skb, offset + IPV6_HEADER, &nexthdr, &frag_off);
	if (offset < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	int need;
	// Ports are reported only when the protocol's whole basic header is present, though they
	// occupy just its first 4 bytes: a TCP header cut to 12 bytes gives none. No need may exceed
	// the size of th, 20.
	switch (nexthdr) {
	case IPPROTO_TCP_:
		need = 20;
		break;
	case IPPROTO_UDP_:
		need = 8;
		break;
	case IPPROTO_DCCP_:
	case IPPROTO_SCTP_:
		need = 12;
		break;
	default:
		return -EINVAL;
	}
	u8 th[20];
	if (!packet_bytes(skb, offset, th, need))
		return 0;
	memcpy(&n->sport, th, 2);
	memcpy(&n->dport, th + 2, 2);
	return 0;
}
