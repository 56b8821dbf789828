// SEOmbri's socket hooks: every sock carries a label (its SID, its peer's and its class,
// chosen from family, type and protocol), every operation on it is checked from the
// caller's SID to the socket's, binds and connects of internet sockets also against the
// SIDs of the port and node, netlink requests per message, and packets at receive and in
// the netfilter hook functions. There is no labelled networking in this build, so a
// packet's peer label is always the null SID.
#include "net_hooks.h"
#include "netcache.h"
#include "objsec.h"

#include <ombri/af_unix.h>
#include <ombri/atomic.h>
#include <ombri/byteorder.h>
#include <ombri/errno.h>
#include <ombri/lsm_audit.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netfilter.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/request_sock.h>
#include <ombri/flow.h>
#include <ombri/sctp.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/netlink.h>
#include <uapi/ombri/socket.h>

namespace {

// The IPv6 address size before the scope id was added.
constexpr int SIN6_LEN_RFC2133 = 24;

// Number of outstanding secmark users, raised and lowered through the two refcount hooks near the
// end. While it is nonzero, packets are checked against their secmark even if the policy does not
// ask for it.
atomic_t seombri_secmark_refcount = ATOMIC_INIT(0);

// The flag is read once and without a lock, so two calls can give different answers if the policy
// changes between them. The index is not range checked; callers pass POLICYDB_CAP constants.
bool policy_cap(unsigned int cap) { return READ_ONCE(seombri_state.policy_caps[cap]); }

// Packet mark checks run when the policy forces them or when at least one user holds a reference.
// The forcing capability also turns on the peer checks, whereas the reference count turns on this
// answer alone.
bool seombri_secmark_enabled(void)
{
	return policy_cap(POLICYDB_CAP_ALWAYSNETWORK) || atomic_read(&seombri_secmark_refcount);
}

// Only labelled networking would make peer labels active; it is not in this build.
bool seombri_peerlbl_enabled(void) { return policy_cap(POLICYDB_CAP_ALWAYSNETWORK); }

// The packet's peer label: without network labels or transform labels it is the null SID.
int seombri_skb_peerlbl_sid(struct sk_buff *, u16, u32 *sid)
{
	*sid = SECSID_NULL;
	return 0;
}

// Passes the lookup's error through after logging it, and callers then refuse the packet or
// connection. The output SID may be used only when the return value is zero.
int peerlbl_sid_or_warn(struct sk_buff *skb, u16 family, u32 *sid)
{
	int err = seombri_skb_peerlbl_sid(skb, family, sid);
	if (err)
		pr_warn("SEOmbri: failure in seombri_skb_peerlbl_sid(), unable to determine packet's peer label\n");
	return err;
}

// The SID of a connection: the socket's own unless the peer carries a label.
int seombri_conn_sid(u32 sk_sid, u32 skb_sid, u32 *conn_sid)
{
	// Internet connection requests arrive here with the null SID, so the connection takes the
	// listening socket's SID unchanged. SCTP replaces a null peer with the unlabeled SID first and
	// therefore goes on to the MLS copy below.
	if (skb_sid == SECSID_NULL) {
		*conn_sid = sk_sid;
		return 0;
	}
	return security_sid_mls_copy(&seombri_state, sk_sid, skb_sid, conn_sid);
}

// Gates the SCTP and ICMP classes, the table of extra families and the three SCTP hooks. With the
// capability off, those sockets get the older generic classes and the SCTP hooks do nothing.
bool ext_socket_class(void) { return policy_cap(POLICYDB_CAP_EXTSOCKCLASS); }

// Seqpacket sockets count as streams, so a Unix SOCK_SEQPACKET socket gets the Unix stream class,
// and an internet one with IPPROTO_SCTP can get the SCTP class.
bool stream_like(int type) { return type == SOCK_STREAM || type == SOCK_SEQPACKET; }

// Maps the protocol number of a netlink socket to its class, which seombri_netlink_send later uses
// to look up the permission of each message. A protocol not listed falls back to the general
// netlink class instead of failing.
u16 netlink_class_of(int protocol)
{
	switch (protocol) {
	case NETLINK_ROUTE:
		return SECCLASS_NETLINK_ROUTE_SOCKET;
	case NETLINK_SOCK_DIAG:
		return SECCLASS_NETLINK_TCPDIAG_SOCKET;
	case NETLINK_NFLOG:
		return SECCLASS_NETLINK_NFLOG_SOCKET;
	case NETLINK_XFRM:
		return SECCLASS_NETLINK_XFRM_SOCKET;
	case NETLINK_SEOMBRI:
		return SECCLASS_NETLINK_SEOMBRI_SOCKET;
	case NETLINK_ISCSI:
		return SECCLASS_NETLINK_ISCSI_SOCKET;
	case NETLINK_AUDIT:
		return SECCLASS_NETLINK_AUDIT_SOCKET;
	case NETLINK_FIB_LOOKUP:
		return SECCLASS_NETLINK_FIB_LOOKUP_SOCKET;
	case NETLINK_CONNECTOR:
		return SECCLASS_NETLINK_CONNECTOR_SOCKET;
	case NETLINK_NETFILTER:
		return SECCLASS_NETLINK_NETFILTER_SOCKET;
	case NETLINK_DNRTMSG:
		return SECCLASS_NETLINK_DNRT_SOCKET;
	case NETLINK_KOBJECT_UEVENT:
		return SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET;
	case NETLINK_GENERIC:
		return SECCLASS_NETLINK_GENERIC_SOCKET;
	case NETLINK_SCSITRANSPORT:
		return SECCLASS_NETLINK_SCSITRANSPORT_SOCKET;
	case NETLINK_RDMA:
		return SECCLASS_NETLINK_RDMA_SOCKET;
	case NETLINK_CRYPTO:
		return SECCLASS_NETLINK_CRYPTO_SOCKET;
	}
	return SECCLASS_NETLINK_SOCKET;
}

// The families that have a class of their own once the policy asks for them.
struct family_class {
	int family;
	u16 sclass;
};
// Searched linearly by seombri_socket_class_of, and only with the extended socket class capability
// on. A family missing here gets the generic socket class, so a new family needs both a class and
// a row.
constexpr family_class ext_family_classes[] = {
	{AF_AX25, SECCLASS_AX25_SOCKET},
	{AF_IPX, SECCLASS_IPX_SOCKET},
	{AF_NETROM, SECCLASS_NETROM_SOCKET},
	{AF_ATMPVC, SECCLASS_ATMPVC_SOCKET},
	{AF_X25, SECCLASS_X25_SOCKET},
	{AF_ROSE, SECCLASS_ROSE_SOCKET},
	{AF_DECnet, SECCLASS_DECNET_SOCKET},
	{AF_ATMSVC, SECCLASS_ATMSVC_SOCKET},
	{AF_RDS, SECCLASS_RDS_SOCKET},
	{AF_IRDA, SECCLASS_IRDA_SOCKET},
	{AF_PPPOX, SECCLASS_PPPOX_SOCKET},
	{AF_LLC, SECCLASS_LLC_SOCKET},
	{AF_CAN, SECCLASS_CAN_SOCKET},
	{AF_TIPC, SECCLASS_TIPC_SOCKET},
	{AF_BLUETOOTH, SECCLASS_BLUETOOTH_SOCKET},
	{AF_IUCV, SECCLASS_IUCV_SOCKET},
	{AF_RXRPC, SECCLASS_RXRPC_SOCKET},
	{AF_ISDN, SECCLASS_ISDN_SOCKET},
	{AF_PHONET, SECCLASS_PHONET_SOCKET},
	{AF_IEEE802154, SECCLASS_IEEE802154_SOCKET},
	{AF_CAIF, SECCLASS_CAIF_SOCKET},
	{AF_ALG, SECCLASS_ALG_SOCKET},
	{AF_NFC, SECCLASS_NFC_SOCKET},
	{AF_VSOCK, SECCLASS_VSOCK_SOCKET},
	{AF_KCM, SECCLASS_KCM_SOCKET},
	{AF_QIPCRTR, SECCLASS_QIPCRTR_SOCKET},
	{AF_SMC, SECCLASS_SMC_SOCKET},
	{AF_XDP, SECCLASS_XDP_SOCKET},
};

bool is_inet(int family) { return family == AF_INET || family == AF_INET6; }

struct seombri_sock_label *sock_label(const struct socket *sock) { return seombri_sock(sock->sk); }

// Prepares an audit record for a network check. It clears the whole of net, so callers must fill
// in addresses, ports, family and interface afterwards. The record keeps only a pointer to net,
// which therefore has to live as long as ad is in use.
void net_audit(struct common_audit_data *ad, struct lsm_network_audit *net, struct sock *sk)
{
	memset(net, 0, sizeof(*net));
	ad->type = LSM_AUDIT_DATA_NET;
	ad->u.net = net;
	ad->seombri_audit_data = nullptr;
	net->sk = sk;
}

// The audit record of a packet on an interface, with the addresses (and ports) read from it:
// the source side or the destination side through addrp.
int packet_audit(struct common_audit_data *ad, struct lsm_network_audit *net, struct sk_buff *skb, int ifindex,
		 u16 family, int src, char **addrp)
{
	net_audit(ad, net, nullptr);
	net->netif = ifindex;
	// The family must be set before the parse, because seombri_parse_skb chooses the IPv4 or IPv6
	// reader from it. The address handed back through addrp points into net, so it is valid only
	// while the caller's net is.
	net->family = family;
	return seombri_parse_skb(skb, ad, addrp, src, nullptr);
}

// The common check behind most socket operations, from the current task to the socket's SID and
// class. A sock without a label, or one carrying the kernel SID that seombri_socket_post_create
// gives to kernel sockets, passes without a policy lookup.
int sock_has_perm(struct sock *sk, u32 perms)
{
	struct seombri_sock_label *sksec = seombri_sock(sk);
	if (!sksec || sksec->sid == SECINITSID_KERNEL)
		return 0;
	struct common_audit_data ad;
	struct lsm_network_audit net;
	net_audit(&ad, &net, sk);
	return avc_check(current_sid(), sksec->sid, sksec->sclass, perms, &ad);
}

int socket_has_perm(struct socket *sock, u32 perms) { return sock_has_perm(sock->sk, perms); }

// The SID a socket of the class created now gets: "sockcreate" when it is set, else the
// policy's type transition on the task itself.
int socket_sockcreate_sid(const struct seombri_cred_label *tsec, u16 secclass, u32 *socksid)
{
	// An explicit creation SID wins and skips the policy computation altogether. Otherwise the
	// task's SID serves as both source and target, and the class selects the transition rule.
	if (tsec->new_sock_sid) {
		*socksid = tsec->new_sock_sid;
		return 0;
	}
	return security_compute_create_sid(&seombri_state, tsec->sid, tsec->sid, secclass, nullptr, socksid);
}

// ---- labels of socks ----

int seombri_sk_alloc_security(struct sock *sk, int, gfp_t priority)
{
	// The caller's allocation flags are used as given, since a sock may be allocated where
	// sleeping is not allowed. Zeroing gives the fields not set below a defined start.
	auto *sksec = (struct seombri_sock_label *)kzalloc(sizeof(struct seombri_sock_label), priority);
	if (!sksec)
		return -ENOMEM;
	// These are placeholders. Creation, cloning or grafting replaces them with the real SID and
	// class, and a sock that none of them reaches stays unlabeled with the generic class.
	sksec->sid = SECINITSID_UNLABELED;
	sksec->peer_label = SECINITSID_UNLABELED;
	sksec->sclass = SECCLASS_SOCKET;
	sk->sk_security = sksec;
	return 0;
}

// Each sock owns its label. Clearing the pointer after the free keeps a stale address from being
// found through the sock.
void seombri_sk_free_security(struct sock *sk)
{
	kfree(sk->sk_security);
	sk->sk_security = nullptr;
}

// Copies the values and not the pointer, so newsk must already have a label of its own from
// seombri_sk_alloc_security. Sharing one label would make the two socks free the same memory.
void seombri_sk_clone_security(const struct sock *sk, struct sock *newsk)
{
	struct seombri_sock_label *sksec = seombri_sock(sk);
	struct seombri_sock_label *newsksec = seombri_sock(newsk);
	newsksec->sid = sksec->sid;
	newsksec->peer_label = sksec->peer_label;
	newsksec->sclass = sksec->sclass;
}

// Callers may have no sock at all; the initial SID for any socket then stands in for it.
void seombri_sk_getsecid(struct sock *sk, u32 *secid)
{
	*secid = sk ? seombri_sock(sk)->sid : SECINITSID_ANY_SOCKET;
}

// Joins a sock to the inode of its socket, with data going both ways: the inode takes the sock's
// SID, and the sock takes the inode's class. For an accepted connection this replaces the
// listener's SID that seombri_socket_accept put on the inode with the connection's own.
void seombri_sock_graft(struct sock *sk, struct socket *parent)
{
	struct seombri_inode_label *isec = seombri_inode(SOCK_INODE(parent));
	struct seombri_sock_label *sksec = seombri_sock(sk);
	if (!isec)
		return;
	int family = sk->sk_family;
	// Only these families give a connection's sock a SID of its own before the graft. For other
	// families the inode keeps the SID it already has.
	if (is_inet(family) || family == AF_UNIX) {
		// The lock pairs with the one in seombri_socket_accept, which reads the class and SID
		// together.
		spin_lock(&isec->lock);
		isec->sid = sksec->sid;
		spin_unlock(&isec->lock);
	}
	sksec->sclass = isec->sclass;
}

// Records the peer once the handshake is complete on the connecting side. The lookup yields the
// null SID, which replaces the initial unlabeled value, so a later stream peer query on a TCP
// socket answers that there is no peer label.
void seombri_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	u16 family = sk->sk_family;
	// An IPv6 socket can carry IPv4 traffic through mapped addresses. The packet's own protocol
	// then decides the family, not the socket's.
	if (family == AF_INET6 && skb->protocol == cpu_to_be16(ETH_P_IP))
		family = AF_INET;
	seombri_skb_peerlbl_sid(skb, family, &seombri_sock(sk)->peer_label);
}

// Settles the labels of an incoming connection before any sock exists for it. Both SIDs wait in
// the request until seombri_inet_csk_clone moves them to the new sock; the connection SID also
// labels the request's flow.
int seombri_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct seombri_sock_label *sksec = seombri_sock(sk);
	u16 family = sk->sk_family;
	if (family == AF_INET6 && skb->protocol == cpu_to_be16(ETH_P_IP))
		family = AF_INET;
	u32 peer_sid;
	if (peerlbl_sid_or_warn(skb, family, &peer_sid))
		return -EACCES;
	u32 conn_sid;
	int err = seombri_conn_sid(sksec->sid, peer_sid, &conn_sid);
	if (err)
		return err;
	req->secid = conn_sid;
	req->peer_secid = peer_sid;
	return 0;
}

// Overrides the SIDs that the new sock received from its listener with those stored in the
// request. The class is left alone here; seombri_sock_graft sets it from the inode.
void seombri_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	struct seombri_sock_label *newsksec = seombri_sock(newsk);
	newsksec->sid = req->secid;
	newsksec->peer_label = req->peer_secid;
}

// Until the child sock exists, the request is the only holder of the connection's SID, so the flow
// of a reply takes its label from there.
void seombri_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
	fl->u.__fl_common.flowic_secid = req->secid;
}

// ---- creation ----

int seombri_socket_create(int family, int type, int protocol, int kern)
{
	// Kernel sockets need no permission to be created; seombri_socket_post_create labels them with
	// the kernel SID.
	if (kern)
		return 0;
	const struct seombri_cred_label *tsec = seombri_cred(current_cred());
	// The class has to be known first, because the SID of the new socket depends on it through the
	// policy's transition rules.
	u16 secclass = seombri_socket_class_of(family, type, protocol);
	u32 newsid;
	int rc = socket_sockcreate_sid(tsec, secclass, &newsid);
	if (rc)
		return rc;
	return avc_check(tsec->sid, newsid, secclass, SOCKET__CREATE, nullptr);
}

// Labels the inode and the sock of a socket that now exists. The class and SID are computed again
// from the same inputs as in seombri_socket_create, because that hook runs before there is a place
// to store them.
int seombri_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	const struct seombri_cred_label *tsec = seombri_cred(current_cred());
	struct seombri_inode_label *isec = seombri_inode(SOCK_INODE(sock));
	u16 sclass = seombri_socket_class_of(family, type, protocol);
	u32 sid = SECINITSID_KERNEL;
	// A kernel socket keeps the kernel SID, which later makes sock_has_perm and the address checks
	// of bind and connect succeed at once.
	if (!kern) {
		int err = socket_sockcreate_sid(tsec, sclass, &sid);
		if (err)
			return err;
	}
	if (isec) {
		isec->sclass = sclass;
		isec->sid = sid;
		isec->label_state = LABEL_DONE;
	}
	// The sock is optional here: with none attached, only the inode gets the label.
	if (sock->sk) {
		struct seombri_sock_label *sksec = seombri_sock(sock->sk);
		sksec->sclass = sclass;
		sksec->sid = sid;
	}
	return 0;
}

// The two ends become each other's peer with no permission check. Both SIDs must already be in
// place, as they are copied now and not followed later.
int seombri_socket_socketpair(struct socket *socka, struct socket *sockb)
{
	struct seombri_sock_label *a = sock_label(socka);
	struct seombri_sock_label *b = sock_label(sockb);
	a->peer_label = b->sid;
	b->peer_label = a->sid;
	return 0;
}

// ---- operations ----

// A bind or connect to an address of a family the socket cannot use.
int bad_family(const struct seombri_sock_label *sksec)
{
	return sksec->sclass == SECCLASS_SCTP_SOCKET ? -EINVAL : -EAFNOSUPPORT;
}

// The part of a bind after the socket check: the address's family and length, the port's
// "name_bind" outside the local range and the node's "node_bind".
int socket_bind_address(struct sock *sk, struct sockaddr *address, int addrlen)
{
	struct seombri_sock_label *sksec = seombri_sock(sk);
	int err;
	int family = sk->sk_family;
	// A kernel socket passes every check, the port and node checks too.
	if (!is_inet(family) || sksec->sid == SECINITSID_KERNEL)
		return 0;
	// Makes sure that the family field itself lies inside the given length before it is read. With
	// the usual layout of a two-byte family at offset zero, a length of 1 fails and 2 passes.
	if (addrlen < (int)(offsetof(struct sockaddr, sa_family) + sizeof(address->sa_family)))
		return -EINVAL;
	u16 family_sa = address->sa_family;
	char *addrp;
	unsigned short snum;
	struct common_audit_data ad;
	struct lsm_network_audit net;
	net_audit(&ad, &net, sk);
	switch (family_sa) {
	case AF_UNSPEC:
	case AF_INET: {
		if (addrlen < (int)sizeof(struct sockaddr_in))
			return -EINVAL;
		auto *addr4 = (struct sockaddr_in *)address;
		// An unspecified family binds like IPv4, and only to the any address.
		if (family_sa == AF_UNSPEC) {
			if (addr4->sin_addr.s_addr != 0)
				return bad_family(sksec);
			family_sa = AF_INET;
		}
		snum = be16_to_cpu(addr4->sin_port);
		net.fam.v4.saddr = addr4->sin_addr.s_addr;
		addrp = (char *)&addr4->sin_addr.s_addr;
		break;
	}
	case AF_INET6: {
		// Accepts the older 24-byte form of the address, which ends before the scope id. Demanding
		// the full 28-byte structure would refuse programs that still pass the short one; nothing
		// past byte 24 is read here.
		if (addrlen < SIN6_LEN_RFC2133)
			return -EINVAL;
		auto *addr6 = (struct sockaddr_in6 *)address;
		snum = be16_to_cpu(addr6->sin6_port);
		net.fam.v6.saddr = addr6->sin6_addr;
		addrp = (char *)&addr6->sin6_addr.s6_addr;
		break;
	}
	default:
		return bad_family(sksec);
	}
	net.sport = cpu_to_be16(snum);
	net.family = family_sa;
	// Port zero asks the stack to choose a port, so there is no named port to check. The node
	// check below still applies.
	if (snum) {
		int low, high;
		inet_get_local_port_range(sock_net(sk), &low, &high);
		// Ports that the system could hand out by itself need no name_bind. With a local range of
		// 32768 to 60999 and a first unprivileged port of 1024, port 8080 is below the range and
		// is checked, while 40000 is not. A privileged port is checked even if the range includes
		// it.
		if (snum < inet_prot_sock(sock_net(sk)) || snum < low || snum > high) {
			u32 sid;
			err = seo_netport_sid(sk->sk_protocol, snum, &sid);
			if (err)
				return err;
			err = avc_check(sksec->sid, sid, sksec->sclass, SOCKET__NAME_BIND, &ad);
			if (err)
				return err;
		}
	}
	u32 node_sid;
	// Unlike the port check, this one runs on each bind that gets this far, with the local address
	// in network byte order. The source of the check is the socket's SID and not the caller's,
	// which seombri_socket_bind has already judged.
	err = seo_netnode_sid(addrp, family_sa, &node_sid);
	if (err)
		return err;
	// node_bind has the same bit in every internet class.
	return avc_check(sksec->sid, node_sid, sksec->sclass, TCP_SOCKET__NODE_BIND, &ad);
}

int seombri_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	int err = sock_has_perm(sock->sk, SOCKET__BIND);
	if (err)
		return err;
	return socket_bind_address(sock->sk, address, addrlen);
}

// Sockets of other classes, UDP among them, need only the general connect permission on the
// socket.
bool connects_by_name(u16 sclass)
{
	return sclass == SECCLASS_TCP_SOCKET || sclass == SECCLASS_DCCP_SOCKET || sclass == SECCLASS_SCTP_SOCKET;
}

// The part of a connect after the socket check: the address and, for the classes that
// connect to a named port, "name_connect" on the port.
int seombri_socket_connect_helper(struct sock *sk, struct sockaddr *address, int addrlen)
{
	struct seombri_sock_label *sksec = seombri_sock(sk);
	if (sksec->sid == SECINITSID_KERNEL)
		return 0;
	if (addrlen < (int)(offsetof(struct sockaddr, sa_family) + sizeof(address->sa_family)))
		return -EINVAL;
	// A connect to the unspecified family takes the association apart.
	if (address->sa_family == AF_UNSPEC)
		return 0;
	// This test comes before the address family is examined, so a UDP socket is never refused here
	// for an unusual family or a short address. Those are left to the protocol.
	if (!connects_by_name(sksec->sclass))
		return 0;
	unsigned short snum;
	switch (address->sa_family) {
	case AF_INET:
		if (addrlen < (int)sizeof(struct sockaddr_in))
			return -EINVAL;
		snum = be16_to_cpu(((struct sockaddr_in *)address)->sin_port);
		break;
	case AF_INET6:
		if (addrlen < SIN6_LEN_RFC2133)
			return -EINVAL;
		snum = be16_to_cpu(((struct sockaddr_in6 *)address)->sin6_port);
		break;
	default:
		return bad_family(sksec);
	}
	u32 sid;
	// The port's SID is looked up by protocol and number, so the same number can carry different
	// labels for TCP and SCTP. Here the port is the remote one, and the audit record therefore
	// names it as the destination.
	int err = seo_netport_sid(sk->sk_protocol, snum, &sid);
	if (err)
		return err;
	struct common_audit_data ad;
	struct lsm_network_audit net;
	net_audit(&ad, &net, sk);
	net.dport = cpu_to_be16(snum);
	net.family = address->sa_family;
	return avc_check(sksec->sid, sid, sksec->sclass, TCP_SOCKET__NAME_CONNECT, &ad);
}

int seombri_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	int err = sock_has_perm(sock->sk, SOCKET__CONNECT);
	if (err)
		return err;
	return seombri_socket_connect_helper(sock->sk, address, addrlen);
}

int seombri_socket_listen(struct socket *sock, int) { return socket_has_perm(sock, SOCKET__LISTEN); }

// Checks the listening socket and then gives the new socket's inode the listener's class and SID.
// This is a starting label; seombri_sock_graft can replace the SID once the connection's sock is
// attached. If either inode has no label, the accept is still allowed.
int seombri_socket_accept(struct socket *sock, struct socket *newsock)
{
	int err = socket_has_perm(sock, SOCKET__ACCEPT);
	if (err)
		return err;
	struct seombri_inode_label *isec = seombri_inode(SOCK_INODE(sock));
	struct seombri_inode_label *newisec = seombri_inode(SOCK_INODE(newsock));
	if (!isec || !newisec)
		return 0;
	// Class and SID are read under one lock so that they form a matching pair, as a graft may be
	// changing the SID.
	spin_lock(&isec->lock);
	u16 sclass = isec->sclass;
	u32 sid = isec->sid;
	spin_unlock(&isec->lock);
	newisec->sclass = sclass;
	newisec->sid = sid;
	newisec->label_state = LABEL_DONE;
	return 0;
}

int seombri_socket_sendmsg(struct socket *sock, struct msghdr *, int) { return socket_has_perm(sock, SOCKET__WRITE); }

int seombri_socket_recvmsg(struct socket *sock, struct msghdr *, int, int)
{
	return socket_has_perm(sock, SOCKET__READ);
}

int seombri_socket_getsockname(struct socket *sock) { return socket_has_perm(sock, SOCKET__GETATTR); }
int seombri_socket_getpeername(struct socket *sock) { return socket_has_perm(sock, SOCKET__GETATTR); }
int seombri_socket_setsockopt(struct socket *sock, int, int) { return socket_has_perm(sock, SOCKET__SETOPT); }
int seombri_socket_getsockopt(struct socket *sock, int, int) { return socket_has_perm(sock, SOCKET__GETOPT); }
int seombri_socket_shutdown(struct socket *sock, int) { return socket_has_perm(sock, SOCKET__SHUTDOWN); }

// Checks the connecting sock against the listening one, then labels both ends of the new
// connection. The SIDs involved are those of the socks, not that of the current task.
int seombri_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
	struct seombri_sock_label *sksec_sock = seombri_sock(sock);
	struct seombri_sock_label *sksec_other = seombri_sock(other);
	struct seombri_sock_label *sksec_new = seombri_sock(newsk);
	struct common_audit_data ad;
	struct lsm_network_audit net;
	net_audit(&ad, &net, other);
	int err = avc_check(sksec_sock->sid, sksec_other->sid, sksec_other->sclass, UNIX_STREAM_SOCKET__CONNECTTO,
			    &ad);
	if (err)
		return err;
	// The server's end of the new connection sees the client; the client sees that end.
	sksec_new->peer_label = sksec_sock->sid;
	err = security_sid_mls_copy(&seombri_state, sksec_other->sid, sksec_sock->sid, &sksec_new->sid);
	if (err)
		return err;
	// This has to follow the SID computation above, since it copies its result. If that
	// computation fails, the client's peer label is still the old one.
	sksec_sock->peer_label = sksec_new->sid;
	return 0;
}

// The datagram counterpart of the stream connect check, made between the two sockets' SIDs. It
// stores no peer label, because a datagram socket can receive from many senders.
int seombri_unix_may_send(struct socket *sock, struct socket *other)
{
	struct seombri_sock_label *ssec = sock_label(sock);
	struct seombri_sock_label *osec = sock_label(other);
	struct common_audit_data ad;
	struct lsm_network_audit net;
	net_audit(&ad, &net, other->sk);
	return avc_check(ssec->sid, osec->sid, osec->sclass, SOCKET__SENDTO, &ad);
}

// ---- packets arriving ----

// "netif" "ingress" and "node" "recvfrom" from the peer to where the packet came in.
int seombri_inet_sys_rcv_skb(struct net *ns, int ifindex, char *addrp, u16 family, u32 peer_sid,
			     struct common_audit_data *ad)
{
	u32 if_sid, node_sid;
	// The source of both checks is the packet's peer, not the task that happens to be running.
	// Both must pass, and the first failure or lookup error ends the function.
	int err = seo_netif_sid(ns, ifindex, &if_sid);
	if (err)
		return err;
	err = avc_check(peer_sid, if_sid, SECCLASS_NETIF, NETIF__INGRESS, ad);
	if (err)
		return err;
	// The address is the packet's source, because the callers ask packet_audit for the source
	// side. It must match the family given, as the lookup reads it as IPv4 or IPv6 accordingly.
	err = seo_netnode_sid(addrp, family, &node_sid);
	if (err)
		return err;
	return avc_check(peer_sid, node_sid, SECCLASS_NODE, NODE__RECVFROM, ad);
}

// Receive rules for a policy without the network peer capability: only the packet's mark is
// checked. The packet is parsed even when marks are off, so a malformed one is refused in either
// case.
int seombri_sock_rcv_skb_compat(struct sock *sk, struct sk_buff *skb, u16 family)
{
	struct seombri_sock_label *sksec = seombri_sock(sk);
	struct common_audit_data ad;
	struct lsm_network_audit net;
	char *addrp;
	int err = packet_audit(&ad, &net, skb, skb->skb_iif, family, 1, &addrp);
	if (err)
		return err;
	if (seombri_secmark_enabled())
		return avc_check(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &ad);
	return 0;
}

// Runs for packets delivered to a sock, where the current task may have nothing to do with the
// receiver. All checks therefore use the SIDs of the socket and the packet and never that of the
// current task.
int seombri_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	u16 family = sk->sk_family;
	if (!is_inet(family))
		return 0;
	// An IPv4 packet on an IPv6 socket is judged as IPv4.
	if (family == AF_INET6 && skb->protocol == cpu_to_be16(ETH_P_IP))
		family = AF_INET;
	if (!policy_cap(POLICYDB_CAP_NETPEER))
		return seombri_sock_rcv_skb_compat(sk, skb, family);
	// Both answers are kept in locals so that the packet is judged by one consistent pair, even if
	// the reference count or the policy changes on the way. With neither active, the packet is
	// accepted before the cost of parsing it.
	bool secmark_active = seombri_secmark_enabled();
	bool peerlbl_active = seombri_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return 0;
	struct seombri_sock_label *sksec = seombri_sock(sk);
	struct common_audit_data ad;
	struct lsm_network_audit net;
	char *addrp;
	int err = packet_audit(&ad, &net, skb, skb->skb_iif, family, 1, &addrp);
	if (err)
		return err;
	// Three checks in order: peer to interface, peer to source node, then socket to peer. The mark
	// check below is an additional condition and does not replace them.
	if (peerlbl_active) {
		u32 peer_sid;
		if (peerlbl_sid_or_warn(skb, family, &peer_sid))
			return -EACCES;
		err = seombri_inet_sys_rcv_skb(sock_net(sk), skb->skb_iif, addrp, family, peer_sid, &ad);
		if (err)
			return err;
		err = avc_check(sksec->sid, peer_sid, SECCLASS_PEER, PEER__RECV, &ad);
		if (err)
			return err;
	}
	if (secmark_active)
		return avc_check(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &ad);
	return 0;
}

// ---- peer queries ----

int seombri_socket_getpeersec_stream(struct socket *sock, char __user *optval, int __user *optlen, unsigned len)
{
	struct seombri_sock_label *sksec = sock_label(sock);
	u32 peer_sid = SECSID_NULL;
	// Only these classes keep a peer label for the life of a connection. Other classes leave the
	// SID null and get the same answer as a connection without a peer label.
	if (sksec->sclass == SECCLASS_UNIX_STREAM_SOCKET || sksec->sclass == SECCLASS_TCP_SOCKET ||
	    sksec->sclass == SECCLASS_SCTP_SOCKET)
		peer_sid = sksec->peer_label;
	if (peer_sid == SECSID_NULL)
		return -ENOPROTOOPT;
	char *scontext = nullptr;
	u32 scontext_len = 0;
	int err = security_sid_to_string(&seombri_state, peer_sid, &scontext, &scontext_len);
	if (err)
		return err;
	// A buffer that is too small receives nothing, yet the needed length is still written below.
	// With a 30-byte context and a 16-byte buffer the caller gets -ERANGE and the value 30, and
	// can retry with enough room.
	if (scontext_len > len)
		err = -ERANGE;
	else if (copy_to_user(optval, scontext, scontext_len))
		err = -EFAULT;
	// A failure to store the length overrides any earlier result, since the caller then cannot
	// tell how much was written. The context string belongs to this function and is freed on each
	// path from here.
	if (put_user((int)scontext_len, optlen))
		err = -EFAULT;
	kfree(scontext);
	return err;
}

// Chooses the family from the packet when it is IPv4 or IPv6, otherwise from the socket. Only a
// Unix socket gets a label here, read from its inode; an internet packet has the null SID, so the
// answer is -EINVAL. With neither a usable packet nor a socket the result is the same.
int seombri_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	u32 peer_secid = SECSID_NULL;
	u16 family;
	if (skb && skb->protocol == cpu_to_be16(ETH_P_IP))
		family = AF_INET;
	else if (skb && skb->protocol == cpu_to_be16(ETH_P_IPV6))
		family = AF_INET6;
	else if (sock)
		family = sock->sk->sk_family;
	else
		goto out;
	if (sock && family == AF_UNIX) {
		peer_secid = inode_sid_now(SOCK_INODE(sock));
	} else if (skb) {
		if (peerlbl_sid_or_warn(skb, family, &peer_secid))
			return -EACCES;
	}
out:
	*secid = peer_secid;
	return peer_secid == SECSID_NULL ? -EINVAL : 0;
}

// ---- netlink requests ----

int seombri_netlink_send(struct sock *sk, struct sk_buff *skb)
{
	struct seombri_sock_label *sksec = seombri_sock(sk);
	// Netlink requests are linear; nothing past the linear part is read.
	const u8 *data = skb->data;
	unsigned int data_len = skb_headlen(skb);
	while (data_len >= (unsigned int)NLMSG_HDRLEN) {
		struct nlmsghdr nlh;
		memcpy(&nlh, data, sizeof(nlh)); // the buffer need not be aligned
		// A length shorter than a header would keep the walk from advancing properly, and one
		// longer than the remaining data would leave the buffer. Such a message ends the checks
		// without an error, leaving its rejection to the receiver.
		if (nlh.nlmsg_len < (u32)NLMSG_HDRLEN || nlh.nlmsg_len > data_len)
			return 0;
		u32 perm;
		// The socket's class selects which table of message types applies. Only -EINVAL is treated
		// as an unknown type below; any other error lets the message pass without a message
		// permission.
		int rc = seombri_nlmsg_lookup(sksec->sclass, nlh.nlmsg_type, &perm);
		if (rc == 0) {
			rc = sock_has_perm(sk, perm);
			if (rc)
				return rc;
		} else if (rc == -EINVAL) {
			// Class values start at 1 while the name table starts at index 0, hence the
			// subtraction.
			pr_warn_ratelimited(
				"SEOmbri: unrecognized netlink message: protocol=%hu nlmsg_type=%hu sclass=%s pid=%d comm=%s\n",
				(unsigned short)sk->sk_protocol, nlh.nlmsg_type, secclass_map[sksec->sclass - 1].name,
				task_pid_nr(current), current->comm);
			// An unknown type is refused only when the policy is enforced and does not permit
			// unknown permissions. Otherwise it is just logged and the walk goes on to the next
			// message.
			if (enforcing_enabled() && !security_permit_unknown(&seombri_state))
				return rc;
		}
		// Messages start on four-byte boundaries. With 40 bytes left and a length of 18, the step
		// is 20 and leaves 20; a second message of 18 also rounds to 20, which uses up the rest
		// and ends the walk. Comparing before subtracting keeps the unsigned remainder from
		// wrapping when the last padding is absent.
		u32 msg_len = NLMSG_ALIGN(nlh.nlmsg_len);
		if (msg_len >= data_len)
			return 0;
		data_len -= msg_len;
		data += msg_len;
	}
	return 0;
}

// ---- packets through netfilter ----

unsigned int forward_verdict(struct sk_buff *skb, const struct net_device *indev, u16 family)
{
	if (!policy_cap(POLICYDB_CAP_NETPEER))
		return NF_ACCEPT;
	bool secmark_active = seombri_secmark_enabled();
	bool peerlbl_active = seombri_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;
	u32 peer_sid;
	if (peerlbl_sid_or_warn(skb, family, &peer_sid))
		return NF_DROP;
	// A packet without an input device is looked up as interface 0 in the initial namespace.
	int ifindex = indev ? indev->ifindex : 0;
	struct common_audit_data ad;
	struct lsm_network_audit net;
	char *addrp;
	if (packet_audit(&ad, &net, skb, ifindex, family, 1, &addrp))
		return NF_DROP;
	if (peerlbl_active && seombri_inet_sys_rcv_skb(indev ? dev_net(indev) : &init_net, ifindex, addrp, family,
						       peer_sid, &ad))
		return NF_DROP;
	if (secmark_active && avc_check(peer_sid, skb->secmark, SECCLASS_PACKET, PACKET__FORWARD_IN, &ad))
		return NF_DROP;
	return NF_ACCEPT;
}

// Send rules for a policy without the network peer capability. A packet that no sock owns passes,
// and for the rest only the mark is checked, from the SID of the sending sock.
unsigned int postroute_compat(struct sk_buff *skb, const struct net_device *outdev, u16 family)
{
	struct sock *sk = skb->sk;
	if (!sk)
		return NF_ACCEPT;
	struct seombri_sock_label *sksec = seombri_sock(sk);
	struct common_audit_data ad;
	struct lsm_network_audit net;
	char *addrp;
	if (packet_audit(&ad, &net, skb, outdev ? outdev->ifindex : 0, family, 0, &addrp))
		return NF_DROP;
	// The verdict carries an errno, so a local sender sees a refused connection. A plain NF_DROP,
	// used here for a packet that cannot be parsed, is reported by netfilter as -EPERM.
	if (seombri_secmark_enabled() && avc_check(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__SEND, &ad))
		return NF_DROP_ERR(-ECONNREFUSED);
	return NF_ACCEPT;
}

// Works in two steps: it first decides in whose name the packet leaves and which packet permission
// applies, then makes the mark, interface and node checks with that SID.
unsigned int postroute_verdict(struct sk_buff *skb, const struct net_device *outdev, u16 family)
{
	if (!policy_cap(POLICYDB_CAP_NETPEER))
		return postroute_compat(skb, outdev, family);
	bool secmark_active = seombri_secmark_enabled();
	bool peerlbl_active = seombri_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;
	// No packet undergoes an IPsec transformation in this build, so none passes early.
	struct sock *sk = skb->sk;
	u32 peer_sid;
	u32 secmark_perm;
	if (!sk) {
		// With no owning sock, the input interface tells the two cases apart. A nonzero index
		// means the packet came in from a device and is being forwarded; zero means this host's
		// kernel produced it.
		if (skb->skb_iif) {
			// Forwarded: the packet speaks for its peer.
			secmark_perm = PACKET__FORWARD_OUT;
			if (peerlbl_sid_or_warn(skb, family, &peer_sid))
				return NF_DROP;
		} else {
			secmark_perm = PACKET__SEND;
			// The kernel's own packets are still subject to the checks below, with the kernel SID
			// as their source. There is no exemption like the one in sock_has_perm.
			peer_sid = SECINITSID_KERNEL;
		}
	} else if (sk->sk_state == TCP_LISTEN) {
		// A SYN-ACK: it goes out in the name of the connection it answers.
		struct seombri_sock_label *sksec = seombri_sock(sk);
		u32 skb_sid;
		if (peerlbl_sid_or_warn(skb, family, &skb_sid))
			return NF_DROP;
		if (skb_sid == SECSID_NULL && !is_inet(family))
			return NF_DROP_ERR(-ECONNREFUSED);
		if (seombri_conn_sid(sksec->sid, skb_sid, &peer_sid))
			return NF_DROP;
		secmark_perm = PACKET__SEND;
	} else {
		// The ordinary case: a packet from a connected or datagram sock goes out under that sock's
		// SID.
		peer_sid = seombri_sock(sk)->sid;
		secmark_perm = PACKET__SEND;
	}
	int ifindex = outdev ? outdev->ifindex : 0;
	struct common_audit_data ad;
	struct lsm_network_audit net;
	char *addrp;
	// Asks for the destination side, the opposite of the receive and forward paths, because the
	// node check below is about where the packet is going.
	if (packet_audit(&ad, &net, skb, ifindex, family, 0, &addrp))
		return NF_DROP;
	if (secmark_active && avc_check(peer_sid, skb->secmark, SECCLASS_PACKET, secmark_perm, &ad))
		return NF_DROP_ERR(-ECONNREFUSED);
	// Failed lookups of the interface or node give a plain drop, while a refusal by policy gives
	// the sender an errno.
	if (peerlbl_active) {
		u32 if_sid, node_sid;
		if (seo_netif_sid(outdev ? dev_net(outdev) : &init_net, ifindex, &if_sid))
			return NF_DROP;
		if (avc_check(peer_sid, if_sid, SECCLASS_NETIF, NETIF__EGRESS, &ad))
			return NF_DROP_ERR(-ECONNREFUSED);
		if (seo_netnode_sid(addrp, family, &node_sid))
			return NF_DROP;
		if (avc_check(peer_sid, node_sid, SECCLASS_NODE, NODE__SENDTO, &ad))
			return NF_DROP_ERR(-ECONNREFUSED);
	}
	return NF_ACCEPT;
}

// ---- SCTP ----

int seombri_sctp_assoc_request(struct sctp_endpoint *ep, struct sk_buff *skb)
{
	if (!ext_socket_class())
		return 0;
	struct sock *sk = ep->base.sk;
	struct seombri_sock_label *sksec = seombri_sock(sk);
	u32 peer_sid = SECINITSID_UNLABELED;
	if (seombri_peerlbl_enabled()) {
		if (peerlbl_sid_or_warn(skb, sk->sk_family, &peer_sid))
			return -EACCES;
		// Policy rules can name the unlabeled SID, so it stands for a peer without a label. This
		// makes the peer of an association nonnull whether or not peer labels are active.
		if (peer_sid == SECSID_NULL)
			peer_sid = SECINITSID_UNLABELED;
	}
	if (sksec->sctp_assoc_state == SCTP_ASSOC_UNSET) {
		// The first association names the socket's peer.
		sksec->peer_label = peer_sid;
		sksec->sctp_assoc_state = SCTP_ASSOC_SET;
	} else if (sksec->peer_label != peer_sid) {
		struct common_audit_data ad;
		struct lsm_network_audit net;
		net_audit(&ad, &net, sk);
		int err = avc_check(sksec->peer_label, peer_sid, sksec->sclass, SCTP_SOCKET__ASSOCIATION, &ad);
		if (err)
			return err;
	}
	u32 conn_sid;
	int err = seombri_conn_sid(sksec->sid, peer_sid, &conn_sid);
	if (err)
		return err;
	ep->secid = conn_sid;
	ep->peer_secid = peer_sid;
	return 0;
}

// A list of addresses: each one through the bind or the connect rule, after one socket
// check of the kind.
int seombri_sctp_bind_connect(struct sock *sk, int optname, struct sockaddr *address, int addrlen)
{
	if (!ext_socket_class())
		return 0;
	bool bind;
	switch (optname) {
	case SCTP_SOCKOPT_BINDX_ADD:
		bind = true;
		break;
	case SCTP_SOCKOPT_CONNECTX:
	case SCTP_PRIMARY_ADDR:
	case SCTP_SET_PEER_PRIMARY_ADDR:
	case SCTP_SENDMSG_CONNECT:
		bind = false;
		break;
	default:
		return -EINVAL;
	}
	int err = sock_has_perm(sk, bind ? SOCKET__BIND : SOCKET__CONNECT);
	if (err)
		return err;
	int walked = 0;
	while (walked < addrlen) {
		// The remaining bytes must at least hold the family before it is read, because the family
		// decides how long the entry is.
		if (addrlen - walked < (int)sizeof(address->sa_family))
			return -EINVAL;
		auto *addr = (struct sockaddr *)((char *)address + walked);
		int len;
		switch (addr->sa_family) {
		case AF_INET:
			len = sizeof(struct sockaddr_in);
			break;
		case AF_INET6:
			len = sizeof(struct sockaddr_in6);
			break;
		default:
			return -EINVAL;
		}
		// Entries are packed back to back at their full size. An IPv4 entry of 16 bytes followed
		// by an IPv6 one of 28 makes a list of 44: the walk reads at 0 and 16 and stops at 44.
		// With a list of 40, the second entry would need 28 of the 24 bytes left and is refused.
		if (len > addrlen - walked)
			return -EINVAL;
		err = bind ? socket_bind_address(sk, addr, len) : seombri_socket_connect_helper(sk, addr, len);
		if (err)
			return err;
		walked += len;
	}
	return 0;
}

// Gives the sock split off for an association the SIDs that seombri_sctp_assoc_request left on the
// endpoint. Only the class comes from the original sock, so the request hook must have run first.
void seombri_sctp_sk_clone(struct sctp_endpoint *ep, struct sock *sk, struct sock *newsk)
{
	if (!ext_socket_class())
		return;
	struct seombri_sock_label *sksec = seombri_sock(sk);
	struct seombri_sock_label *newsksec = seombri_sock(newsk);
	newsksec->sid = ep->secid;
	newsksec->peer_label = ep->peer_secid;
	newsksec->sclass = sksec->sclass;
}

// ---- tun devices and secmark ----

int seombri_tun_dev_alloc_security(void **security)
{
	auto *tunsec = (struct seombri_obj_label *)kzalloc(sizeof(struct seombri_obj_label), GFP_KERNEL);
	if (!tunsec)
		return -ENOMEM;
	tunsec->sid = current_sid();
	*security = tunsec;
	return 0;
}

void seombri_tun_dev_free_security(void *security) { kfree(security); }

// There is no device to use as a target yet, so the task is checked against its own SID.
int seombri_tun_dev_create(void)
{
	u32 sid = current_sid();
	return avc_check(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__CREATE, nullptr);
}

// Adding a queue is checked against the device's current label, which seombri_tun_dev_open may
// have changed since creation.
int seombri_tun_dev_attach_queue(void *security)
{
	auto *tunsec = (struct seombri_obj_label *)security;
	return avc_check(current_sid(), tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__ATTACH_QUEUE, nullptr);
}

// Makes no check of its own and overwrites what the sock got at creation. Later socket operations
// are therefore judged against the tun class and the device's SID.
int seombri_tun_dev_attach(struct sock *sk, void *security)
{
	auto *tunsec = (struct seombri_obj_label *)security;
	struct seombri_sock_label *sksec = seombri_sock(sk);
	// The socket stands for the device: its label and class are the device's.
	sksec->sid = tunsec->sid;
	sksec->sclass = SECCLASS_TUN_SOCKET;
	return 0;
}

// Opening an existing device relabels it to the opening task. That takes permission both to
// relabel from the old SID and to relabel to the new one, and the label changes only after both
// pass, so a refusal leaves the device as it was.
int seombri_tun_dev_open(void *security)
{
	auto *tunsec = (struct seombri_obj_label *)security;
	u32 sid = current_sid();
	int err = avc_check(sid, tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELFROM, nullptr);
	if (err)
		return err;
	err = avc_check(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELTO, nullptr);
	if (err)
		return err;
	tunsec->sid = sid;
	return 0;
}

// Asks whether the current task may put this SID on packets as their mark. The SID given here is
// the kind of value that the receive, forward and send checks later compare with skb->secmark.
int seombri_secmark_relabel_packet(u32 sid)
{
	return avc_check(current_sid(), sid, SECCLASS_PACKET, PACKET__RELABELTO, nullptr);
}

// Increments and decrements must balance: an extra decrement would make the count nonzero again
// and switch the mark checks on, as any value but zero counts as enabled.
void seombri_secmark_refcount_inc(void) { atomic_inc(&seombri_secmark_refcount); }
void seombri_secmark_refcount_dec(void) { atomic_dec(&seombri_secmark_refcount); }

// ---- parsing packets ----

bool port_protocol(u8 proto) { return proto == IPPROTO_TCP || proto == IPPROTO_UDP || proto == IPPROTO_DCCP; }

// The transport header's ports when the packet holds that protocol's header.
void read_ports(struct sk_buff *skb, int offset, u8 proto, struct lsm_network_audit *net)
{
	// Minimum header sizes for TCP, UDP and DCCP. The last value covers whatever is neither TCP
	// nor UDP, which is right only because callers test port_protocol first.
	int need = proto == IPPROTO_TCP ? 20 : proto == IPPROTO_UDP ? 8 : 12;
	u8 buf[20];
	// Returns a pointer into the packet when the bytes are contiguous, or copies them to buf when
	// they are not. A truncated header gives null; the ports then stay zero in the audit record
	// and the packet is not refused for it.
	const u8 *th = (const u8 *)skb_header_pointer(skb, offset, need, buf);
	if (!th)
		return;
	// All three protocols start with the source port followed by the destination port. The bytes
	// are copied as they are, so both stay in network order, and memcpy copes with an unaligned
	// header.
	memcpy(&net->sport, th, 2);
	memcpy(&net->dport, th + 2, 2);
}

// Fills the audit record with addresses and, where possible, ports. A missing or impossible IP
// header is an error, whereas missing ports are not, since no check here depends on them.
int parse_skb_ipv4(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	int offset = skb_network_offset(skb);
	u8 buf[20];
	const u8 *ih = (const u8 *)skb_header_pointer(skb, offset, 20, buf);
	if (!ih)
		return -EINVAL;
	// The low four bits give the header length in 32-bit words. A first byte of 0x45 gives 5 times
	// 4, or 20 bytes with no options; 0x46 gives 24, which moves the ports by four bytes.
	int ihlen = (ih[0] & 0x0f) * 4;
	if (ihlen < 20)
		return -EINVAL;
	struct lsm_network_audit *net = ad->u.net;
	memcpy(&net->fam.v4.saddr, ih + 12, 4);
	memcpy(&net->fam.v4.daddr, ih + 16, 4);
	u8 protocol = ih[9];
	if (proto)
		*proto = protocol;
	u16 frag_off = (u16)(ih[6] << 8 | ih[7]);
	// A fragment after the first carries no transport header.
	if (frag_off & 0x1fff)
		return 0;
	if (port_protocol(protocol))
		read_ports(skb, offset + ihlen, protocol, net);
	return 0;
}

int parse_skb_ipv6(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	int offset = skb_network_offset(skb);
	u8 buf[40];
	const u8 *ip6 = (const u8 *)skb_header_pointer(skb, offset, 40, buf);
	if (!ip6)
		return -EINVAL;
	struct lsm_network_audit *net = ad->u.net;
	memcpy(&net->fam.v6.saddr, ip6 + 8, 16);
	memcpy(&net->fam.v6.daddr, ip6 + 24, 16);
	u8 nexthdr = ip6[6];
	__be16 frag_off;
	// The extension headers lie between the fixed 40-byte header and the transport header. The
	// call steps over them, changes nexthdr to the protocol found at the end and returns its
	// offset, or a negative value when the chain cannot be read.
	offset = ipv6_skip_exthdr(skb, offset + 40, &nexthdr, &frag_off);
	if (offset < 0)
		return -EINVAL;
	if (proto)
		*proto = nexthdr;
	// In IPv6 the offset occupies the upper 13 bits and the lowest bit only says that more
	// fragments follow. A first fragment with 0x0001 therefore goes on to the ports, and 0x05a9
	// stops here.
	if (be16_to_cpu(frag_off) & 0xfff8)
		return 0;
	if (port_protocol(nexthdr))
		read_ports(skb, offset, nexthdr, net);
	return 0;
}

} // namespace

// The one place where family, type and protocol become a class; both creation hooks rely on it
// giving the same answer for the same socket. For example, an AF_INET stream socket with
// IPPROTO_SCTP is an SCTP socket under the extended class capability and a raw IP socket without
// it.
u16 seombri_socket_class_of(int family, int type, int protocol)
{
	bool ext = ext_socket_class();
	switch (family) {
	case AF_UNIX:
		if (stream_like(type))
			return SECCLASS_UNIX_STREAM_SOCKET;
		if (type == SOCK_DGRAM || type == SOCK_RAW)
			return SECCLASS_UNIX_DGRAM_SOCKET;
		// Any other type of Unix socket leaves the switch and ends with the generic class, as the
		// extra family table has no row for AF_UNIX.
		break;
	case AF_INET:
	case AF_INET6:
		if (stream_like(type)) {
			if (protocol == IPPROTO_IP || protocol == IPPROTO_TCP)
				return SECCLASS_TCP_SOCKET;
			if (ext && protocol == IPPROTO_SCTP)
				return SECCLASS_SCTP_SOCKET;
			return SECCLASS_RAWIP_SOCKET;
		}
		if (type == SOCK_DGRAM) {
			if (protocol == IPPROTO_IP || protocol == IPPROTO_UDP)
				return SECCLASS_UDP_SOCKET;
			if (ext && (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6))
				return SECCLASS_ICMP_SOCKET;
			return SECCLASS_RAWIP_SOCKET;
		}
		if (type == SOCK_DCCP)
			return SECCLASS_DCCP_SOCKET;
		return SECCLASS_RAWIP_SOCKET;
	case AF_NETLINK:
		return netlink_class_of(protocol);
	case AF_PACKET:
		return SECCLASS_PACKET_SOCKET;
	case AF_KEY:
		return SECCLASS_KEY_SOCKET;
	case AF_APPLETALK:
		return SECCLASS_APPLETALK_SOCKET;
	}
	if (ext) {
		for (const family_class &fc : ext_family_classes)
			if (fc.family == family)
				return fc.sclass;
	}
	return SECCLASS_SOCKET;
}

// Reads a packet's addresses and ports into the audit record, whose net pointer and family must
// already be set. On success addrp points to the source or destination address inside that record.
// For a family other than the two handled, nothing is read, addrp becomes null and the result is
// still zero.
int seombri_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, char **addrp, int src, u8 *proto)
{
	struct lsm_network_audit *net = ad->u.net;
	int ret = 0;
	char *addr = nullptr;
	switch (net->family) {
	case AF_INET:
		ret = parse_skb_ipv4(skb, ad, proto);
		addr = (char *)(src ? &net->fam.v4.saddr : &net->fam.v4.daddr);
		break;
	case AF_INET6:
		ret = parse_skb_ipv6(skb, ad, proto);
		addr = (char *)(src ? &net->fam.v6.saddr : &net->fam.v6.daddr);
		break;
	}
	if (ret) {
		pr_warn("SEOmbri: failure in seombri_parse_skb(), unable to parse packet\n");
		return -EINVAL;
	}
	// Written only on success, so a caller must not use its address pointer after an error.
	if (addrp)
		*addrp = addr;
	return 0;
}

unsigned int seombri_ip_forward(struct sk_buff *skb, const struct net_device *indev, u16 family)
{
	return forward_verdict(skb, indev, family);
}

unsigned int seombri_ip_postroute(struct sk_buff *skb, const struct net_device *outdev, u16 family)
{
	return postroute_verdict(skb, outdev, family);
}

// Without labelled networking there is nothing to stamp on a packet on its way out.
unsigned int seombri_ip_output(struct sk_buff *) { return NF_ACCEPT; }

// Ties the functions above to the hook names, and most of them are reachable only through this
// table. The entries stay writable during startup, when registration links them into the hook
// lists, and become read-only afterwards. The netfilter functions just above are not listed, as
// they are called by name.
struct security_hook_list seombri_net_hooks[] __ro_after_init = {
	LSM_HOOK_INIT(netlink_send, seombri_netlink_send),
	LSM_HOOK_INIT(unix_stream_connect, seombri_unix_stream_connect),
	LSM_HOOK_INIT(unix_may_send, seombri_unix_may_send),
	LSM_HOOK_INIT(socket_create, seombri_socket_create),
	LSM_HOOK_INIT(socket_post_create, seombri_socket_post_create),
	LSM_HOOK_INIT(socket_socketpair, seombri_socket_socketpair),
	LSM_HOOK_INIT(socket_bind, seombri_socket_bind),
	LSM_HOOK_INIT(socket_connect, seombri_socket_connect),
	LSM_HOOK_INIT(socket_listen, seombri_socket_listen),
	LSM_HOOK_INIT(socket_accept, seombri_socket_accept),
	LSM_HOOK_INIT(socket_sendmsg, seombri_socket_sendmsg),
	LSM_HOOK_INIT(socket_recvmsg, seombri_socket_recvmsg),
	LSM_HOOK_INIT(socket_getsockname, seombri_socket_getsockname),
	LSM_HOOK_INIT(socket_getpeername, seombri_socket_getpeername),
	LSM_HOOK_INIT(socket_getsockopt, seombri_socket_getsockopt),
	LSM_HOOK_INIT(socket_setsockopt, seombri_socket_setsockopt),
	LSM_HOOK_INIT(socket_shutdown, seombri_socket_shutdown),
	LSM_HOOK_INIT(socket_sock_rcv_skb, seombri_socket_sock_rcv_skb),
	LSM_HOOK_INIT(socket_getpeersec_stream, seombri_socket_getpeersec_stream),
	LSM_HOOK_INIT(socket_getpeersec_dgram, seombri_socket_getpeersec_dgram),
	LSM_HOOK_INIT(sk_alloc_security, seombri_sk_alloc_security),
	LSM_HOOK_INIT(sk_free_security, seombri_sk_free_security),
	LSM_HOOK_INIT(sk_clone_security, seombri_sk_clone_security),
	LSM_HOOK_INIT(sk_getsecid, seombri_sk_getsecid),
	LSM_HOOK_INIT(sock_graft, seombri_sock_graft),
	LSM_HOOK_INIT(inet_conn_request, seombri_inet_conn_request),
	LSM_HOOK_INIT(inet_csk_clone, seombri_inet_csk_clone),
	LSM_HOOK_INIT(inet_conn_established, seombri_inet_conn_established),
	LSM_HOOK_INIT(req_classify_flow, seombri_req_classify_flow),
	LSM_HOOK_INIT(secmark_relabel_packet, seombri_secmark_relabel_packet),
	LSM_HOOK_INIT(secmark_refcount_inc, seombri_secmark_refcount_inc),
	LSM_HOOK_INIT(secmark_refcount_dec, seombri_secmark_refcount_dec),
	LSM_HOOK_INIT(tun_dev_alloc_security, seombri_tun_dev_alloc_security),
	LSM_HOOK_INIT(tun_dev_free_security, seombri_tun_dev_free_security),
	LSM_HOOK_INIT(tun_dev_create, seombri_tun_dev_create),
	LSM_HOOK_INIT(tun_dev_attach_queue, seombri_tun_dev_attach_queue),
	LSM_HOOK_INIT(tun_dev_attach, seombri_tun_dev_attach),
	LSM_HOOK_INIT(tun_dev_open, seombri_tun_dev_open),
	LSM_HOOK_INIT(sctp_assoc_request, seombri_sctp_assoc_request),
	LSM_HOOK_INIT(sctp_bind_connect, seombri_sctp_bind_connect),
	LSM_HOOK_INIT(sctp_sk_clone, seombri_sctp_sk_clone),
};
// Computed from the table, so adding or removing a hook needs no change here.
const int seombri_net_hooks_count = ARRAY_SIZE(seombri_net_hooks);
