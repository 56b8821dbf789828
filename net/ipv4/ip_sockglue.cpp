// The IP level of an IPv4 socket: its options (SOL_IP), the control messages receivers get
// and senders give, the error queue and the router-alert sockets. Checks come before
// stores, so a refused option leaves the socket as it was.
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/igmp.h>
#include <ombri/inet_sock.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/mutex.h>
#include <ombri/net_core.h>
#include <ombri/netdevice.h>
#include <ombri/netfilter.h>
#include <ombri/route.h>
#include <ombri/rtnetlink.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/socket.h>
#include <ombri/socket_calls.h>
#include <ombri/string.h>
#include <ombri/xfrm.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/in6.h>

namespace {

// Options whose value is an integer (or one byte).
bool ip_int_option(int optname)
{
	// For these options ip_setsockopt_core reads the value before it takes a lock. An integer
	// option left out of the list would be handled with val still 0; options that take a structure
	// read it themselves.
	switch (optname) {
	case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS: case IP_RETOPTS:
	case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS:
	case IP_FREEBIND: case IP_PASSSEC: case IP_TRANSPARENT: case IP_RECVORIGDSTADDR: case IP_MINTTL:
	case IP_NODEFRAG: case IP_CHECKSUM: case IP_BIND_ADDRESS_NO_PORT: case IP_RECVFRAGSIZE:
	case IP_MULTICAST_TTL: case IP_MULTICAST_LOOP: case IP_MULTICAST_ALL: case IP_UNICAST_IF:
		return true;
	default:
		return false;
	}
}

// The membership and filter options change group state under the RTNL.
bool ip_setsockopt_needs_rtnl(int optname) { return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER; }

// The same bits are tested by ip_cmsg_recv_offset for each received packet and reported back by
// ip_getsockopt_core.
void ip_cmsg_set(struct inet_sock *inet, unsigned int bit, int val)
{
	if (val)
		inet->cmsg_flags |= bit;
	else
		inet->cmsg_flags &= ~bit;
}

// A group request: 12 bytes or more as ip_mreqn, 8 to 11 as ip_mreq (no index).
int ip_read_mreqn(struct ip_mreqn *mreq, struct sockopt_buf optval, unsigned int optlen)
{
	*mreq = {};
	if (optlen >= sizeof(struct ip_mreqn))
		return sockopt_read(mreq, optval, sizeof(struct ip_mreqn));
	// The shorter form leaves imr_ifindex at 0 from the clearing above. Callers must have checked
	// that at least these 8 bytes were given.
	return sockopt_read(mreq, optval, sizeof(struct ip_mreq));
}

// Sets the default interface and source address for multicast sending. Both fields are stored only
// after each check has passed.
int ip_mcast_if(struct sock *sk, struct sockopt_buf optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	if (sk->sk_type == SOCK_STREAM || optlen < sizeof(struct in_addr))
		return -EINVAL;
	struct ip_mreqn mreq = {};
	int err;
	// Three layouts are told apart by length: 12 bytes or more with an index, 8 to 11 with group
	// and address, and 4 to 7 with the interface address alone.
	if (optlen >= sizeof(struct ip_mreq))
		err = ip_read_mreqn(&mreq, optval, optlen);
	else
		err = sockopt_read(&mreq.imr_address, optval, sizeof(struct in_addr));
	if (err)
		return err;
	// Neither an index nor an address means going back to no chosen interface.
	if (!mreq.imr_ifindex) {
		if (mreq.imr_address.s_addr == INADDR_ANY) {
			inet->mc_index = 0;
			inet->mc_addr = 0;
			return 0;
		}
	}
	rcu_read_lock();
	// An index, when given, takes precedence; the address is then stored but not used to find the
	// device.
	struct net_device *dev = mreq.imr_ifindex ? dev_get_by_index_rcu(net, mreq.imr_ifindex)
						   : __ip_dev_find(net, mreq.imr_address.s_addr, false);
	// The index is copied inside the read section, because the device may be gone after it. Past
	// the unlock the pointer is only compared with null.
	int ifindex = dev ? dev->ifindex : 0;
	rcu_read_unlock();
	if (!dev)
		return -EADDRNOTAVAIL;
	// A socket bound to a device may choose only that device for multicast.
	if (sk->sk_bound_dev_if && ifindex != sk->sk_bound_dev_if)
		return -EINVAL;
	inet->mc_index = ifindex;
	inet->mc_addr = mreq.imr_address.s_addr;
	return 0;
}

// Translates four options into an add or remove flag and a filter mode for ip_mc_source. Blocking
// a source adds it to an exclude list; joining a source adds it to an include list.
int ip_source_membership(struct sock *sk, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	if (optlen != sizeof(struct ip_mreq_source))
		return -EINVAL;
	struct ip_mreq_source mreqs;
	if (sockopt_read(&mreqs, optval, sizeof(mreqs)))
		return -EFAULT;
	int add, omode;
	switch (optname) {
	case IP_BLOCK_SOURCE: add = 1, omode = MCAST_EXCLUDE; break;
	case IP_UNBLOCK_SOURCE: add = 0, omode = MCAST_EXCLUDE; break;
	case IP_ADD_SOURCE_MEMBERSHIP: {
		struct ip_mreqn mreq = {};
		mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
		mreq.imr_address.s_addr = mreqs.imr_interface;
		// The group must be joined before a source can be added to it. -EADDRINUSE means the
		// socket is a member already, as with the second source of a group, so the addition still
		// goes ahead.
		int err = ip_mc_join_group_ssm(sk, &mreq, MCAST_INCLUDE);
		if (err && err != -EADDRINUSE)
			return err;
		add = 1, omode = MCAST_INCLUDE;
		break;
	}
	default: add = 0, omode = MCAST_INCLUDE; break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, 0);
}

int ip_msfilter_set(struct sock *sk, struct sockopt_buf optval, unsigned int optlen)
{
	if (optlen < IP_MSFILTER_SIZE(0))
		return -EINVAL;
	// The length comes from the caller and sizes the allocation below, so it is bounded first.
	if (optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
		return -ENOBUFS;
	struct ip_msfilter *msf = (struct ip_msfilter *)kmalloc(optlen, GFP_KERNEL);
	if (!msf)
		return -ENOBUFS;
	int err = sockopt_read(msf, optval, optlen);
	// The count is bounded before it is used for a size: the filter takes 16 bytes plus 4 for each
	// source, which reaches 2^32 at 0x3ffffffc sources. The claimed sources must then lie inside
	// the buffer: 3 need 28 bytes, so a length of 24 gives -EINVAL.
	if (!err && (msf->imsf_numsrc >= 0x3ffffffcU ||
		     msf->imsf_numsrc > (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_igmp_max_msf)))
		err = -ENOBUFS;
	else if (!err && IP_MSFILTER_SIZE((size_t)msf->imsf_numsrc) > optlen)
		err = -EINVAL;
	if (!err)
		err = ip_mc_msfilter(sk, msf, 0);
	kfree(msf);
	return err;
}

// Takes the protocol-independent request and turns it into an ip_mreqn that names the interface by
// index, leaving the interface address at zero.
int mcast_group(struct sock *sk, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	if (optlen < sizeof(struct group_req))
		return -EINVAL;
	struct group_req greq;
	if (sockopt_read(&greq, optval, sizeof(greq)))
		return -EFAULT;
	if (greq.gr_group.ss_family != AF_INET)
		return -EINVAL;
	struct ip_mreqn mreq = {};
	const struct sockaddr_in *psin = (const struct sockaddr_in *)&greq.gr_group;
	mreq.imr_multiaddr = psin->sin_addr;
	mreq.imr_ifindex = (int)greq.gr_interface;
	return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
}

int mcast_source(struct sock *sk, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	if (optlen != sizeof(struct group_source_req))
		return -EINVAL;
	struct group_source_req greqs;
	if (sockopt_read(&greqs, optval, sizeof(greqs)))
		return -EFAULT;
	// Both addresses must be IPv4. The error is -EADDRNOTAVAIL here, while mcast_group answers a
	// wrong family with -EINVAL.
	if (greqs.gsr_group.ss_family != AF_INET || greqs.gsr_source.ss_family != AF_INET)
		return -EADDRNOTAVAIL;
	struct ip_mreq_source mreqs;
	mreqs.imr_multiaddr = ((const struct sockaddr_in *)&greqs.gsr_group)->sin_addr.s_addr;
	// The interface is passed to ip_mc_source as an index at the end, so no address is given.
	mreqs.imr_interface = 0;
	mreqs.imr_sourceaddr = ((const struct sockaddr_in *)&greqs.gsr_source)->sin_addr.s_addr;
	int add, omode;
	switch (optname) {
	case MCAST_BLOCK_SOURCE: add = 1, omode = MCAST_EXCLUDE; break;
	case MCAST_UNBLOCK_SOURCE: add = 0, omode = MCAST_EXCLUDE; break;
	case MCAST_JOIN_SOURCE_GROUP: {
		struct ip_mreqn mreq = {};
		mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
		mreq.imr_ifindex = (int)greqs.gsr_interface;
		int err = ip_mc_join_group_ssm(sk, &mreq, MCAST_INCLUDE);
		// Being a member already is no obstacle to adding one more source.
		if (err && err != -EADDRINUSE)
			return err;
		// The join may have chosen the interface.
		greqs.gsr_interface = (u32)mreq.imr_ifindex;
		add = 1, omode = MCAST_INCLUDE;
		break;
	}
	default: add = 0, omode = MCAST_INCLUDE; break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, (int)greqs.gsr_interface);
}

// Converts a protocol-independent filter into an ip_msfilter, keeping only the IPv4 address of
// each source, and applies it through ip_mc_msfilter.
int mcast_msfilter(struct sock *sk, struct sockopt_buf optval, unsigned int optlen)
{
	if (optlen < GROUP_FILTER_SIZE(0))
		return -EINVAL;
	if (optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
		return -ENOBUFS;
	struct group_filter *gsf = (struct group_filter *)kmalloc(optlen, GFP_KERNEL);
	if (!gsf)
		return -ENOBUFS;
	// Starts as null so that the common exit can free it even when it was not allocated.
	struct ip_msfilter *msf = nullptr;
	int err = sockopt_read(gsf, optval, optlen);
	if (err)
		goto out;
	// Each source is a 128-byte sockaddr_storage, so 0x1ffffff of them with the header would
	// exceed 2^32 bytes. The namespace's own limit applies as well.
	if (gsf->gf_numsrc >= 0x1ffffffU ||
	    gsf->gf_numsrc > (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_igmp_max_msf)) {
		err = -ENOBUFS;
		goto out;
	}
	if (GROUP_FILTER_SIZE((size_t)gsf->gf_numsrc) > optlen) {
		err = -EINVAL;
		goto out;
	}
	msf = (struct ip_msfilter *)kmalloc(IP_MSFILTER_SIZE((size_t)gsf->gf_numsrc), GFP_KERNEL);
	if (!msf) {
		err = -ENOBUFS;
		goto out;
	}
	// Set in advance for the family checks, which jump out with it; the final call overwrites it.
	err = -EADDRNOTAVAIL;
	if (gsf->gf_group.ss_family != AF_INET)
		goto out;
	msf->imsf_multiaddr = ((const struct sockaddr_in *)&gsf->gf_group)->sin_addr.s_addr;
	msf->imsf_interface = 0;
	msf->imsf_fmode = gsf->gf_fmode;
	msf->imsf_numsrc = gsf->gf_numsrc;
	for (u32 i = 0; i < gsf->gf_numsrc; i++) {
		const struct sockaddr_in *psin = (const struct sockaddr_in *)&gsf->gf_slist[i];
		if (psin->sin_family != AF_INET)
			goto out;
		msf->imsf_slist[i] = psin->sin_addr.s_addr;
	}
	err = ip_mc_msfilter(sk, msf, (int)gsf->gf_interface);
out:
	kfree(msf);
	kfree(gsf);
	return err;
}

int ip_unicast_if(struct sock *sk, int val, unsigned int optlen)
{
	if (optlen != sizeof(int))
		return -EINVAL;
	// The option carries the index in network byte order, so on a little-endian machine index 1
	// arrives as 0x01000000. ip_getsockopt_core converts it back the same way.
	int ifindex = (int)be32_to_cpu(val);
	if (ifindex == 0) {
		inet_sk(sk)->uc_index = 0;
		return 0;
	}
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
	rcu_read_unlock();
	if (!dev)
		return -EADDRNOTAVAIL;
	// A socket bound to a device accepts only the clearing value 0 handled above.
	if (sk->sk_bound_dev_if)
		return -EINVAL;
	inet_sk(sk)->uc_index = ifindex;
	return 0;
}

int ip_set_options(struct sock *sk, struct sockopt_buf optval, unsigned int optlen)
{
	// The header length field allows 15 words, or 60 bytes; 20 belong to the base header, which
	// leaves 40 for options.
	if (optlen > 40)
		return -EINVAL;
	struct ip_options_rcu *opt = nullptr;
	int err = ip_options_get_from_user(sock_net(sk), &opt, optval, (int)optlen);
	if (err)
		return err;
	// A connection socket's header length follows its options; the option parser refuses
	// every option byte for now, so that length never changes here.
	struct inet_sock *inet = inet_sk(sk);
	// The socket lock taken by ip_setsockopt_core excludes other writers, so no read section is
	// needed.
	struct ip_options_rcu *old = rcu_dereference_protected(inet->inet_opt, 1);
	// The new pointer is published before the old options are given up. They are freed after a
	// grace period, because __ip_queue_xmit may still be reading them under RCU.
	rcu_assign_pointer(inet->inet_opt, opt);
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

// Reads an integer value first, then takes the locks, then runs the option's case. Each case sets
// err and leaves through the common unlock, so none of them may return directly.
int ip_setsockopt_core(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	int val = 0;
	if (ip_int_option(optname)) {
		// Four bytes or more are read as an int; one to three bytes give the first byte only, so
		// the bytes 05 00 mean 5. With length 0 the value stays 0, and options that need a value
		// test optlen themselves.
		if (optlen >= sizeof(int)) {
			if (sockopt_read(&val, optval, sizeof(val)))
				return -EFAULT;
		} else if (optlen >= 1) {
			unsigned char ucval;
			if (sockopt_read(&ucval, optval, 1))
				return -EFAULT;
			val = ucval;
		}
	}
	(void)level;
	// Router-alert sockets have a lock of their own.
	if (optname == IP_ROUTER_ALERT)
		return ip_ra_control(sk, val ? 1 : 0, nullptr);

	// The RTNL is taken before the socket lock and released after it, in the same order as in
	// ip_getsockopt_core. Taking them the other way round in one place could deadlock.
	bool needs_rtnl = ip_setsockopt_needs_rtnl(optname);
	if (needs_rtnl)
		rtnl_lock();
	lock_sock(sk);
	int err = 0;
	switch (optname) {
	case IP_OPTIONS:
		err = ip_set_options(sk, optval, optlen);
		break;
	case IP_PKTINFO: ip_cmsg_set(inet, IP_CMSG_PKTINFO, val); break;
	case IP_RECVTTL: ip_cmsg_set(inet, IP_CMSG_TTL, val); break;
	case IP_RECVTOS: ip_cmsg_set(inet, IP_CMSG_TOS, val); break;
	case IP_RECVOPTS: ip_cmsg_set(inet, IP_CMSG_RECVOPTS, val); break;
	case IP_RETOPTS: ip_cmsg_set(inet, IP_CMSG_RETOPTS, val); break;
	case IP_PASSSEC: ip_cmsg_set(inet, IP_CMSG_PASSSEC, val); break;
	case IP_RECVORIGDSTADDR: ip_cmsg_set(inet, IP_CMSG_ORIGDSTADDR, val); break;
	case IP_CHECKSUM:
		if (val) {
			// The counter changes only when the flag does, so setting the option twice still adds
			// 1 and one clearing takes it back.
			if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
				inet->convert_csum++;
				inet->cmsg_flags |= IP_CMSG_CHECKSUM;
			}
		} else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
			if (inet->convert_csum > 0)
				inet->convert_csum--;
			inet->cmsg_flags &= ~IP_CMSG_CHECKSUM;
		}
		break;
	case IP_RECVFRAGSIZE:
		if (sk->sk_type != SOCK_RAW && sk->sk_type != SOCK_DGRAM)
			err = -EINVAL;
		else
			ip_cmsg_set(inet, IP_CMSG_RECVFRAGSIZE, val);
		break;
	case IP_TOS:
		if (sk->sk_type == SOCK_STREAM) {
			// The ECN bits belong to the connection.
			val &= ~INET_ECN_MASK;
			// A stream socket with a TOS of 0x02 that is given 0x11 ends up with 0x12: the upper
			// bits come from the caller and the lower two stay.
			val |= inet->tos & INET_ECN_MASK;
		}
		if (inet->tos != (u8)val) {
			inet->tos = (u8)val;
			// The four bits above the lowest select the priority: a TOS of 0x10 uses entry 8.
			sk->sk_priority = ip_tos2prio[(inet->tos >> 1) & 15];
			// The TOS takes part in the route lookup, so the cached route is dropped and the next
			// packet looks up a new one.
			sk_dst_reset(sk);
		}
		break;
	case IP_TTL:
		// -1 gives the choice back to ip_output_ttl, which asks the route and then the namespace.
		// 0 is refused.
		if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
			err = -EINVAL;
		else
			inet->uc_ttl = (s16)val;
		break;
	case IP_HDRINCL:
		if (sk->sk_type != SOCK_RAW)
			err = -ENOPROTOOPT;
		else
			inet->hdrincl = val ? 1 : 0;
		break;
	case IP_NODEFRAG:
		if (sk->sk_type != SOCK_RAW)
			err = -ENOPROTOOPT;
		else
			inet->nodefrag = val ? 1 : 0;
		break;
	case IP_BIND_ADDRESS_NO_PORT:
		inet->bind_address_no_port = val ? 1 : 0;
		break;
	case IP_MTU_DISCOVER:
		// The unsigned comparison refuses negative values together with those above the range.
		if ((unsigned int)val > IP_PMTUDISC_OMIT)
			err = -EINVAL;
		else
			inet->pmtudisc = (u8)val;
		break;
	case IP_RECVERR:
		inet->recverr = val ? 1 : 0;
		// Errors already queued are discarded when reporting is turned off.
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		break;
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM || optlen < 1) {
			err = -EINVAL;
			break;
		}
		// -1 selects the default of 1. Unlike IP_TTL, this option accepts 0, which ip_mc_output
		// takes as staying on this host.
		if (val == -1)
			val = 1;
		// Below -1 is refused as IP_TTL refuses it, not stored modulo 256.
		if (val < 0 || val > 255)
			err = -EINVAL;
		else
			inet->mc_ttl = (u8)val;
		break;
	case IP_MULTICAST_LOOP:
		if (optlen < 1)
			err = -EINVAL;
		else
			inet->mc_loop = val ? 1 : 0;
		break;
	case IP_UNICAST_IF:
		err = ip_unicast_if(sk, val, optlen);
		break;
	case IP_MULTICAST_IF:
		err = ip_mcast_if(sk, optval, optlen);
		break;
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		struct ip_mreqn mreq;
		// Connection-oriented sockets can't be members of a multicast group.
		if (inet->is_icsk) {
			err = -EPROTO;
			break;
		}
		if (optlen < sizeof(struct ip_mreq)) {
			err = -EINVAL;
			break;
		}
		// The length was checked for at least an ip_mreq above, as ip_read_mreqn requires.
		err = ip_read_mreqn(&mreq, optval, optlen);
		if (!err)
			err = optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
		break;
	}
	case IP_MSFILTER:
		err = ip_msfilter_set(sk, optval, optlen);
		break;
	case IP_BLOCK_SOURCE:
	case IP_UNBLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP:
		err = ip_source_membership(sk, optname, optval, optlen);
		break;
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		err = mcast_group(sk, optname, optval, optlen);
		break;
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
		err = mcast_source(sk, optname, optval, optlen);
		break;
	case MCAST_MSFILTER:
		err = mcast_msfilter(sk, optval, optlen);
		break;
	case IP_MULTICAST_ALL:
		if (optlen < 1 || (val != 0 && val != 1))
			err = -EINVAL;
		else
			inet->mc_all = (u8)val;
		break;
	case IP_FREEBIND:
		if (optlen < 1)
			err = -EINVAL;
		else
			inet->freebind = val ? 1 : 0;
		break;
	case IP_IPSEC_POLICY:
	case IP_XFRM_POLICY:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			err = -EPERM;
		else
			err = xfrm_user_policy(sk, optname, optval, (int)optlen);
		break;
	case IP_TRANSPARENT:
		// Only turning the option on needs a capability, and either of the two will do; a process
		// without them may still turn it off.
		if (val && !ns_capable(net->user_ns, CAP_NET_RAW) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
			err = -EPERM;
		else if (optlen < 1)
			err = -EINVAL;
		else
			inet->transparent = val ? 1 : 0;
		break;
	case IP_MINTTL:
		if (optlen < 1 || val < 0 || val > 255)
			err = -EINVAL;
		else
			inet->min_ttl = (u8)val;
		break;
	default:
		// ip_setsockopt and its compat form take this code as a sign to offer the option to
		// netfilter.
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	if (needs_rtnl)
		rtnl_unlock();
	return err;
}

// An integer answer: one byte for a short buffer when it fits, else up to four.
int ip_put_int(int val, int len, struct sockopt_buf optval, struct sockopt_buf optlen)
{
	// A value of 64 with a 2-byte buffer is returned as one byte with length 1. A value of 300
	// does not fit in a byte, so the first 2 bytes of the int are copied with length 2.
	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
		unsigned char ucval = (unsigned char)val;
		len = 1;
		if (sockopt_write(optlen, &len, sizeof(int)) || sockopt_write(optval, &ucval, 1))
			return -EFAULT;
		return 0;
	}
	len = len < (int)sizeof(int) ? len : (int)sizeof(int);
	if (sockopt_write(optlen, &len, sizeof(int)) || sockopt_write(optval, &val, (size_t)len))
		return -EFAULT;
	return 0;
}

// Returns socket state in the form of control messages written straight into the option buffer. No
// packet is involved, so the values come from the socket's own fields.
int ip_pktoptions(struct sock *sk, struct sockopt_buf optval, struct sockopt_buf optlen, int len,
		  unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	if (sk->sk_type != SOCK_STREAM)
		return -ENOPROTOOPT;
	struct msghdr msg = {};
	msg.msg_control_user = optval.user;
	msg.msg_controllen = (size_t)len;
	msg.msg_flags = flags;
	if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
		struct in_pktinfo info;
		info.ipi_addr.s_addr = inet->inet_rcv_saddr;
		info.ipi_spec_dst.s_addr = inet->inet_rcv_saddr;
		info.ipi_ifindex = inet->mc_index;
		put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
	}
	if (inet->cmsg_flags & IP_CMSG_TTL) {
		int hlim = inet->mc_ttl;
		put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
	}
	if (inet->cmsg_flags & IP_CMSG_TOS) {
		int tos = inet->rcv_tos;
		put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
	}
	// put_cmsg lowers msg_controllen by the space it uses, so the difference is the number of
	// bytes written: 100 offered with 68 left reports 32.
	len -= (int)msg.msg_controllen;
	return sockopt_write(optlen, &len, sizeof(int));
}

int ip_getsockopt_core(struct sock *sk, int level, int optname, struct sockopt_buf optval,
		       struct sockopt_buf optlen, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	if (level != SOL_IP)
		return -EOPNOTSUPP;
	int len;
	if (sockopt_read(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// Handled before the locks, because ip_pktoptions returns directly.
	if (optname == IP_PKTOPTIONS)
		return ip_pktoptions(sk, optval, optlen, len, flags);

	bool needs_rtnl = optname == IP_MSFILTER || optname == MCAST_MSFILTER;
	if (needs_rtnl)
		rtnl_lock();
	lock_sock(sk);
	int val = 0, err = 0;
	// Cases that write their own answer clear this; the others leave a value for ip_put_int, which
	// runs after the locks are released.
	bool integer = true;
	switch (optname) {
	case IP_OPTIONS: {
		// No option bytes can be set, so the answer is always empty.
		const struct ip_options_rcu *opt = rcu_dereference_protected(inet->inet_opt, 1);
		int olen = opt ? (int)opt->opt.optlen : 0;
		integer = false;
		if (olen == 0) {
			// An empty answer still has to report its length, so 0 is written back and optval is
			// left untouched.
			len = 0;
			err = sockopt_write(optlen, &len, sizeof(int));
			break;
		}
		unsigned char buf[40];
		struct ip_options copy = opt->opt;
		memcpy(buf, opt->data, (size_t)olen);
		ip_options_undo(&copy);
		len = len < olen ? len : olen;
		if (sockopt_write(optlen, &len, sizeof(int)) || sockopt_write(optval, buf, (size_t)len))
			err = -EFAULT;
		break;
	}
	case IP_PKTINFO: val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0; break;
	case IP_RECVTTL: val = (inet->cmsg_flags & IP_CMSG_TTL) != 0; break;
	case IP_RECVTOS: val = (inet->cmsg_flags & IP_CMSG_TOS) != 0; break;
	case IP_RECVOPTS: val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0; break;
	case IP_RETOPTS: val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0; break;
	case IP_PASSSEC: val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0; break;
	case IP_RECVORIGDSTADDR: val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0; break;
	case IP_CHECKSUM: val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0; break;
	case IP_RECVFRAGSIZE: val = (inet->cmsg_flags & IP_CMSG_RECVFRAGSIZE) != 0; break;
	case IP_TOS: val = inet->tos; break;
	case IP_TTL:
		val = inet->uc_ttl;
		// A socket without its own TTL reports the namespace default. The TTL really sent can
		// differ, since ip_output_ttl asks the route's hop limit first.
		if (val < 0)
			val = READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_default_ttl);
		break;
	case IP_HDRINCL: val = inet->hdrincl; break;
	case IP_NODEFRAG: val = inet->nodefrag; break;
	case IP_BIND_ADDRESS_NO_PORT: val = inet->bind_address_no_port; break;
	case IP_MTU_DISCOVER: val = inet->pmtudisc; break;
	case IP_MTU: {
		// The path MTU is known only through the socket's cached route; without one the answer is
		// -ENOTCONN.
		struct dst_entry *dst = __sk_dst_get(sk);
		val = dst ? (int)dst_mtu(dst) : 0;
		if (!val)
			err = -ENOTCONN;
		break;
	}
	case IP_RECVERR: val = inet->recverr; break;
	case IP_MULTICAST_TTL: val = inet->mc_ttl; break;
	case IP_MULTICAST_LOOP: val = inet->mc_loop; break;
	case IP_UNICAST_IF: val = cpu_to_be32((u32)inet->uc_index); break;
	case IP_MULTICAST_IF: {
		struct in_addr addr;
		integer = false;
		len = len < (int)sizeof(struct in_addr) ? len : (int)sizeof(struct in_addr);
		addr.s_addr = inet->mc_addr;
		if (sockopt_write(optlen, &len, sizeof(int)) || sockopt_write(optval, &addr, (size_t)len))
			err = -EFAULT;
		break;
	}
	case IP_MSFILTER: {
		struct ip_msfilter msf;
		integer = false;
		// The buffer is input as well as output: its fixed part names the group being asked about,
		// so it must be present in full.
		if (len < (int)IP_MSFILTER_SIZE(0))
			err = -EINVAL;
		else if (sockopt_read(&msf, optval, IP_MSFILTER_SIZE(0)))
			err = -EFAULT;
		else
			err = ip_mc_msfget(sk, &msf, optval, optlen);
		break;
	}
	case MCAST_MSFILTER: {
		struct group_filter gsf;
		integer = false;
		if (len < (int)GROUP_FILTER_SIZE(0))
			err = -EINVAL;
		else if (sockopt_read(&gsf, optval, GROUP_FILTER_SIZE(0)))
			err = -EFAULT;
		else
			err = ip_mc_gsfget(sk, &gsf, optval, (int)__builtin_offsetof(struct group_filter, gf_slist));
		break;
	}
	case IP_MULTICAST_ALL: val = inet->mc_all; break;
	case IP_FREEBIND: val = inet->freebind; break;
	case IP_TRANSPARENT: val = inet->transparent; break;
	case IP_MINTTL: val = inet->min_ttl; break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	if (needs_rtnl)
		rtnl_unlock();
	// Reached with both locks released. Errors and answers already written end here.
	if (err || !integer)
		return err;
	return ip_put_int(val, len, optval, optlen);
}

// The packet's own offered IPv6 packet info, for an IPv4-mapped sender.
int ip_cmsg_send_ipv6_pktinfo(struct cmsghdr *cmsg, struct ipcm_cookie *ipc)
{
	if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct in6_pktinfo)))
		return -EINVAL;
	struct in6_pktinfo info;
	memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
	// An IPv4-mapped address is ten zero bytes, two bytes of 0xff and the IPv4 address. The first
	// three words are checked against that pattern, and the fourth is the source address to use.
	const __be32 *a = info.ipi6_addr.s6_addr32;
	if (a[0] || a[1] || a[2] != cpu_to_be32(0x0000ffff))
		return -EINVAL;
	if (info.ipi6_ifindex)
		ipc->oif = info.ipi6_ifindex;
	ipc->addr = a[3];
	return 0;
}

// The layout user space receives with IP_RECVERR: 16 bytes of error description followed by a
// 16-byte socket address, so its size must not change.
struct ip_errhdr {
	struct sock_extended_err ee;
	struct sockaddr_in offender;
};
static_assert(sizeof(struct ip_errhdr) == 32, "the IP_RECVERR message");

// The caller gets the offending address for ICMP and local errors, and for any with a port.
bool ipv4_datagram_support_addr(const struct sock_exterr_skb *serr)
{
	return serr->ee.ee_origin == SO_EE_ORIGIN_ICMP || serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->port;
}

// The offender and the socket's receive messages: ICMP errors always, local ones never,
// timestamps when asked and the packet records its interface.
bool ipv4_datagram_support_cmsg(const struct sock *sk, struct sk_buff *skb, int ee_origin)
{
	if (ee_origin == SO_EE_ORIGIN_ICMP)
		return true;
	if (ee_origin == SO_EE_ORIGIN_LOCAL)
		return false;
	if (!(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_CMSG))
		return false;
	struct in_pktinfo *info = PKTINFO_SKB_CB(skb);
	// An index of 0 is what ipv4_pktinfo_prepare leaves when it recorded nothing.
	if (!info->ipi_ifindex)
		return false;
	// Changes the packet's control block on purpose: ip_recv_error calls ip_cmsg_recv_offset next,
	// which copies this record into the IP_PKTINFO message.
	info->ipi_spec_dst.s_addr = ip_hdr(skb)->saddr;
	return true;
}

// Runs after the grace period. The put matches the sock_hold made when ip_ra_control added the
// entry.
void ip_ra_chain_free(struct rcu_head *head)
{
	struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);
	sock_put(ra->saved_sk);
	kfree(ra);
}

} // namespace

extern "C" {

int ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	int err = ip_setsockopt_core(sk, level, optname, optval, optlen);
	// An option unknown at this level is offered to netfilter. IP_HDRINCL is left out because its
	// -ENOPROTOOPT means the wrong socket type, not an unknown option.
	if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY)
		err = nf_setsockopt(sk, PF_INET, optname, optval, optlen);
	return err;
}
EXPORT_SYMBOL(ip_setsockopt);

int compat_ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	// These requests have a different layout for 32-bit callers; the helper converts them and
	// calls ip_setsockopt with the result.
	if (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER)
		return compat_mc_setsockopt(sk, level, optname, optval, optlen, ip_setsockopt);
	int err = ip_setsockopt_core(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY)
		err = compat_nf_setsockopt(sk, PF_INET, optname, optval, optlen);
	return err;
}
EXPORT_SYMBOL(compat_ip_setsockopt);

int ip_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, struct sockopt_buf optlen)
{
	int err = ip_getsockopt_core(sk, level, optname, optval, optlen, 0);
	// For IP_PKTOPTIONS this error means the socket is not a stream socket, so netfilter is not
	// asked.
	if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS) {
		int len;
		if (sockopt_read(&len, optlen, sizeof(len)))
			return -EFAULT;
		err = nf_getsockopt(sk, PF_INET, optname, optval, &len);
		// Netfilter works on a kernel copy of the length, which is written back only on success.
		if (err >= 0 && sockopt_write(optlen, &len, sizeof(len)))
			return -EFAULT;
	}
	return err;
}
EXPORT_SYMBOL(ip_getsockopt);

int compat_ip_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			 struct sockopt_buf optlen)
{
	if (optname == MCAST_MSFILTER)
		return compat_mc_getsockopt(sk, level, optname, optval, optlen, ip_getsockopt);
	// The flag reaches ip_pktoptions, where it makes put_cmsg write the 32-bit control message
	// layout.
	int err = ip_getsockopt_core(sk, level, optname, optval, optlen, MSG_CMSG_COMPAT);
	if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS) {
		int len;
		if (sockopt_read(&len, optlen, sizeof(len)))
			return -EFAULT;
		lock_sock(sk);
		err = compat_nf_getsockopt(sk, PF_INET, optname, optval, &len);
		release_sock(sk);
		if (err >= 0 && sockopt_write(optlen, &len, sizeof(len)))
			return -EFAULT;
	}
	return err;
}
EXPORT_SYMBOL(compat_ip_getsockopt);

void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset)
{
	// Works on a local copy of the flags: each step clears its bit and returns once none is left,
	// so a socket that asked for one early message skips the later tests. A new message type needs
	// its own step and must clear its bit.
	unsigned long flags = inet_sk(sk)->cmsg_flags;
	const struct iphdr *iph = ip_hdr(skb);

	if (flags & IP_CMSG_PKTINFO) {
		// The interface and the local address were recorded by ipv4_pktinfo_prepare while the
		// route was still attached; only the destination is read from the header here.
		struct in_pktinfo info = *PKTINFO_SKB_CB(skb);
		info.ipi_addr.s_addr = iph->daddr;
		put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
		flags &= ~IP_CMSG_PKTINFO;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_TTL) {
		int ttl = iph->ttl;
		put_cmsg(msg, SOL_IP, IP_TTL, sizeof(ttl), &ttl);
		flags &= ~IP_CMSG_TTL;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_TOS) {
		u8 tos = iph->tos;
		// The TOS is delivered as one byte, whereas the TTL above is a full int.
		put_cmsg(msg, SOL_IP, IP_TOS, 1, &tos);
		flags &= ~IP_CMSG_TOS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_RECVOPTS) {
		unsigned int olen = IPCB(skb)->opt.optlen;
		if (olen)
			put_cmsg(msg, SOL_IP, IP_RECVOPTS, (int)olen, (u8 *)(iph + 1));
		flags &= ~IP_CMSG_RECVOPTS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_RETOPTS) {
		if (IPCB(skb)->opt.optlen) {
			struct {
				struct ip_options opt;
				unsigned char data[40];
			} echo;
			if (__ip_options_echo(sock_net(sk), &echo.opt, skb, &IPCB(skb)->opt)) {
				// Options that can't be echoed produce no message, and the truncation flag tells
				// the receiver that one is absent.
				msg->msg_flags |= MSG_CTRUNC;
			} else {
				ip_options_undo(&echo.opt);
				put_cmsg(msg, SOL_IP, IP_RETOPTS, echo.opt.optlen, echo.data);
			}
		}
		flags &= ~IP_CMSG_RETOPTS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_PASSSEC) {
		u32 secid, seclen;
		char *secdata;
		if (!security_socket_getpeersec_dgram(nullptr, skb, &secid) &&
		    !security_secid_to_secctx(secid, &secdata, &seclen)) {
			put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, (int)seclen, secdata);
			// The text belongs to the security module and is given back as soon as it has been
			// copied.
			security_release_secctx(secdata, seclen);
		}
		flags &= ~IP_CMSG_PASSSEC;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_ORIGDSTADDR) {
		__be16 buf[2];
		const __be16 *ports = nullptr;
		int end = skb_transport_offset(skb) + 4;
		// The first four transport bytes hold the source and destination ports. If they are not
		// all inside the packet, no message is sent.
		if (end >= 0 && end <= (int)skb->len)
			ports = (const __be16 *)skb_header_pointer(skb, skb_transport_offset(skb), 4, buf);
		if (ports) {
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = iph->daddr;
			sin.sin_port = ports[1];
			put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
		}
		flags &= ~IP_CMSG_ORIGDSTADDR;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_CHECKSUM) {
		if (skb->ip_summed == CHECKSUM_COMPLETE) {
			__wsum csum = skb->csum;
			// The end of the transport header. With the header at offset 0, tlen 8 and offset 4,
			// the sum of bytes 8 to 11 is subtracted, so the reported checksum no longer covers
			// them.
			int tend_off = skb_transport_offset(skb) + tlen;
			bool ok = true;
			if (offset != 0) {
				// Only bytes the packet holds are summed.
				ok = tend_off >= 0 && offset > 0 && offset <= (int)skb->len - tend_off;
				if (ok)
					csum = csum_sub(csum, skb_checksum(skb, tend_off, offset, 0));
			}
			if (ok)
				put_cmsg(msg, SOL_IP, IP_CHECKSUM, sizeof(__wsum), &csum);
		}
		flags &= ~IP_CMSG_CHECKSUM;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_RECVFRAGSIZE) {
		int val = IPCB(skb)->frag_max_size;
		// 0 means the packet was not reassembled, and then there is nothing to report.
		if (val)
			put_cmsg(msg, SOL_IP, IP_RECVFRAGSIZE, sizeof(val), &val);
	}
}
EXPORT_SYMBOL(ip_cmsg_recv_offset);

// Walks the sender's control messages and overwrites only the cookie fields they mention, so the
// caller must have filled in the defaults. On an error, earlier messages have already changed the
// cookie.
int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6)
{
	struct net *net = sock_net(sk);
	struct cmsghdr *cmsg;
	for_each_cmsghdr(cmsg, msg) {
		if (!cmsg_ok(msg, cmsg))
			return -EINVAL;
		if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
			int err = ip_cmsg_send_ipv6_pktinfo(cmsg, ipc);
			if (err)
				return err;
			continue;
		}
		if (cmsg->cmsg_level == SOL_SOCKET) {
			int err = __sock_cmsg_send(sk, msg, cmsg, &ipc->sockc);
			if (err)
				return err;
			continue;
		}
		// Messages of other levels are skipped, while an unknown type at the IP level fails below.
		if (cmsg->cmsg_level != SOL_IP)
			continue;
		size_t dlen = cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr));
		switch (cmsg->cmsg_type) {
		case IP_RETOPTS: {
			int err = ip_options_get(net, &ipc->opt, CMSG_DATA(cmsg), dlen < 40 ? (int)dlen : 40);
			if (err)
				return err;
			break;
		}
		case IP_PKTINFO: {
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
				return -EINVAL;
			struct in_pktinfo info;
			memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
			// An index of 0 leaves the output interface as it was, but the source address is
			// stored in either case.
			if (info.ipi_ifindex)
				ipc->oif = info.ipi_ifindex;
			ipc->addr = info.ipi_spec_dst.s_addr;
			break;
		}
		case IP_TTL: {
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
				return -EINVAL;
			int val;
			memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
			// Unlike the IP_TTL socket option, a message can't use -1 to ask for the default.
			if (val < 1 || val > 255)
				return -EINVAL;
			ipc->ttl = (u8)val;
			break;
		}
		case IP_TOS: {
			int val;
			// The value may come as an int or as a single byte; the exact message length tells
			// which.
			if (cmsg->cmsg_len == CMSG_LEN(sizeof(int)))
				memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
			else if (cmsg->cmsg_len == CMSG_LEN(sizeof(u8)))
				val = *(u8 *)CMSG_DATA(cmsg);
			else
				return -EINVAL;
			if (val < 0 || val > 255)
				return -EINVAL;
			ipc->tos = (s16)val;
			ipc->priority = (char)ip_tos2prio[(val >> 1) & 15];
			break;
		}
		default:
			return -EINVAL;
		}
	}
	return 0;
}
EXPORT_SYMBOL(ip_cmsg_send);

int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	struct net *net = sock_net(sk);
	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
		return -EINVAL;
	struct ip_ra_chain *new_ra = nullptr;
	if (on) {
		// Allocated before the mutex is taken, so a failure here has nothing to undo.
		new_ra = (struct ip_ra_chain *)kzalloc(sizeof(*new_ra), GFP_KERNEL);
		if (!new_ra)
			return -ENOMEM;
	}
	mutex_lock(&net->ipv4.ra_mutex);
	// Points at the link that leads to the current entry, so removal rewrites that link without a
	// special case for the first entry. After a full walk it is the null link at the end, where a
	// new entry is attached.
	struct ip_ra_chain **rap = &net->ipv4.ra_chain;
	struct ip_ra_chain *ra;
	for (; (ra = rcu_dereference_protected(*rap, 1)) != nullptr; rap = &ra->next) {
		if (ra->sk != sk)
			continue;
		// A socket may be listed once; the prepared entry is freed unused.
		if (on) {
			mutex_unlock(&net->ipv4.ra_mutex);
			kfree(new_ra);
			return -EADDRINUSE;
		}
		// The entry keeps its own next pointer, so a reader standing on it can still go on to the
		// rest of the chain.
		RCU_INIT_POINTER(*rap, ra->next);
		mutex_unlock(&net->ipv4.ra_mutex);
		if (ra->destructor)
			ra->destructor(sk);
		// Readers may still walk past it: the socket stays held until they are done.
		ra->saved_sk = sk;
		call_rcu(&ra->rcu, ip_ra_chain_free);
		return 0;
	}
	// A request to remove a socket that was not found on the chain ends here.
	if (!new_ra) {
		mutex_unlock(&net->ipv4.ra_mutex);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	new_ra->next = nullptr;
	// The chain holds the socket from before the entry becomes visible. rcu_assign_pointer comes
	// last, so readers find the entry complete.
	sock_hold(sk);
	rcu_assign_pointer(*rap, new_ra);
	mutex_unlock(&net->ipv4.ra_mutex);
	return 0;
}
EXPORT_SYMBOL(ip_ra_control);

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	// The error queue gets a clone because the caller keeps its packet. A failed clone loses the
	// report silently.
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	const struct icmphdr *icmph = (const struct icmphdr *)skb_transport_header(skb);
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmph->type;
	serr->ee.ee_code = icmph->code;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// The quoted header follows the ICMP header; its destination is the offender's target.
	serr->addr_offset = (u16)((const u8 *)icmph + sizeof(struct icmphdr) + __builtin_offsetof(struct iphdr, daddr) -
				  skb_network_header(skb));
	serr->port = port;
	// Moves the start of the data to payload, which becomes what ip_recv_error copies to the user.
	// The headers in front stay in the buffer, where addr_offset still finds the address.
	if (skb_pull(skb, (unsigned int)(payload - skb->data))) {
		skb_reset_transport_header(skb);
		// A successful queueing passes the clone on; both kinds of failure free it below.
		if (sock_queue_err_skb(sk, skb) == 0)
			return;
	}
	kfree_skb(skb);
}
EXPORT_SYMBOL(ip_icmp_error);

void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
	if (!inet_sk(sk)->recverr)
		return;
	// There is no received packet to clone, so an empty IPv4 header is made up just to carry the
	// destination address.
	struct sk_buff *skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
	if (!skb)
		return;
	skb_put_zero(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	ip_hdr(skb)->daddr = daddr;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = (u16)__builtin_offsetof(struct iphdr, daddr);
	serr->port = port;
	// Pulls the whole header, leaving a length of 0: ip_recv_error returns no data bytes but still
	// reads the address through the network header.
	__skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL(ip_local_error);

// Takes one queued error and returns the number of bytes copied, or -EAGAIN when the queue is
// empty. Data that does not fit in len is lost, with MSG_TRUNC set.
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (unlikely(err)) {
		kfree_skb(skb);
		return err;
	}
	sock_recv_timestamp(msg, sk, skb);
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	if (sin && ipv4_datagram_support_addr(serr)) {
		sin->sin_family = AF_INET;
		// The offset counts from the network header: 16 for an error from ip_local_error, and 44
		// for an ICMP error with a 20-byte outer header, 8 bytes of ICMP and 16 up to the quoted
		// destination.
		memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, sizeof(__be32));
		sin->sin_port = serr->port;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	struct ip_errhdr errhdr;
	memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
	// Cleared first, so no stack contents reach the user and family 0 marks a message without an
	// offender.
	memset(&errhdr.offender, 0, sizeof(errhdr.offender));
	if (ipv4_datagram_support_cmsg(sk, skb, serr->ee.ee_origin)) {
		errhdr.offender.sin_family = AF_INET;
		errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
	}
	put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL(ip_recv_error);

// Records the packet information a later receive call will need. It must run before the route is
// dropped, since the interface and local address are derived from it.
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb)
{
	struct in_pktinfo *pktinfo = PKTINFO_SKB_CB(skb);
	// IPv6 sockets asking for packet info come with IPv6; an IPv4 socket asks by its flag.
	bool prepare = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) != 0;
	struct rtable *rt = skb_rtable(skb);
	if (prepare && rt) {
		// A packet delivered through loop-back reports the interface its route names, or skb_iif
		// when the route has none.
		if (pktinfo->ipi_ifindex == LOOPBACK_IFINDEX)
			pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		pktinfo->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
	} else {
		// Zeroes tell ipv4_datagram_support_cmsg that no interface was recorded.
		pktinfo->ipi_ifindex = 0;
		pktinfo->ipi_spec_dst.s_addr = 0;
	}
	// The route is released in both cases, so later steps must not expect one on this packet.
	skb_dst_drop(skb);
}
EXPORT_SYMBOL(ipv4_pktinfo_prepare);

} // extern "C"
