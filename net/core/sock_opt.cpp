// Socket-level options (SOL_SOCKET) for every family: setting and reading the sock's fields
// and flags, with the buffer, timeout and timestamping rules.
#include <asm/thread_info.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/security.h>
#include <ombri/sock.h>
#include <ombri/uidgid.h>

namespace {

// The jiffies of one second; the timeout and linger arithmetic is stated in these.
constexpr long HZ_SOCK = 250;

// Compares the caller's command name with the last one warned about, so a program that repeats the
// call is logged once until another program takes its place. Callers a, b, a in turn use three of
// the five messages; after five, the function stays silent for all of them.
void sock_warn_obsolete_bsdism(const char *name)
{
	static int warned;
	static char warncomm[16];
	if (strcmp(warncomm, current->comm) && warned < 5) {
		memcpy(warncomm, current->comm, sizeof(warncomm));
		pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

// Turns a user timeval into jiffies in *timeo_p. Zero time means wait without limit and is stored
// as MAX_SCHEDULE_TIMEOUT, while negative seconds store 0, which means do not wait. On -EINVAL,
// -EFAULT or -EDOM *timeo_p keeps its earlier value.
int sock_set_timeout(long *timeo_p, struct sockopt_buf optval, int optlen, bool old_timeval)
{
	struct __kernel_sock_timeval tv;
	// Only a compat task using the old option has 32-bit fields; an old timeval from any other
	// task is read in the same layout as the new one.
	if (old_timeval && is_compat_task()) {
		struct {
			s32 tv_sec, tv_usec;
		} tv32;
		if (optlen < (int)sizeof(tv32))
			return -EINVAL;
		if (sockopt_read(&tv32, optval, sizeof(tv32)))
			return -EFAULT;
		tv.tv_sec = tv32.tv_sec;
		tv.tv_usec = tv32.tv_usec;
	} else {
		if (optlen < (int)sizeof(tv))
			return -EINVAL;
		if (sockopt_read(&tv, optval, sizeof(tv)))
			return -EFAULT;
	}
	// Runs before the test for negative seconds, so a timeval with both fields negative gives
	// -EDOM and not a zero timeout.
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
		return -EDOM;
	if (tv.tv_sec < 0) {
		static int warned;
		*timeo_p = 0;
		// The count is tested first, so once ten messages are out the rate limiter is no longer
		// consulted. The count is shared by all socks and by both timeout directions.
		if (warned < 10 && net_ratelimit()) {
			warned++;
			pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout",
				current->comm, task_pid_nr(current));
		}
		return 0;
	}
	*timeo_p = MAX_SCHEDULE_TIMEOUT;
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	// Seconds too large to convert leave MAX_SCHEDULE_TIMEOUT in place. The limit keeps the
	// multiplication from overflowing, and its - 1 leaves room for the microseconds, which add at
	// most 250 jiffies. One jiffy is 4000 us and parts round up: 1 s 500000 us gives 250 + 125 =
	// 375, and 1 us gives 1 rather than 0.
	if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ_SOCK - 1))
		*timeo_p = (long)(tv.tv_sec * HZ_SOCK + (tv.tv_usec + (1000000 / HZ_SOCK - 1)) / (1000000 / HZ_SOCK));
	return 0;
}

// Reverse of sock_set_timeout: writes the timeval into a kernel buffer and returns the bytes used,
// which sock_getsockopt takes as the value's size. The buffer must have room for the larger
// layout.
int sock_get_timeout(long timeo, void *optval, bool old_timeval)
{
	s64 sec = 0, usec = 0;
	// An unlimited timeout reads back as 0 s 0 us, the same value that sets it.
	if (timeo != MAX_SCHEDULE_TIMEOUT) {
		// For 375 jiffies this gives 1 s and 125 * 4000 = 500000 us. A timeout set as 1 us reads
		// back as 4000 us, because it was rounded up to a whole jiffy.
		sec = timeo / HZ_SOCK;
		usec = (timeo % HZ_SOCK) * (1000000 / HZ_SOCK);
	}
	if (old_timeval && is_compat_task()) {
		struct {
			s32 tv_sec, tv_usec;
		} *tv32 = (decltype(tv32))optval;
		tv32->tv_sec = (s32)sec;
		tv32->tv_usec = (s32)usec;
		return sizeof(*tv32);
	}
	struct __kernel_sock_timeval *tv = (struct __kernel_sock_timeval *)optval;
	tv->tv_sec = sec;
	tv->tv_usec = usec;
	return sizeof(*tv);
}

// The caller must hold the sock lock: sock_setbindtodevice takes it for the call, and
// SO_BINDTOIFINDEX arrives with it already held. Index 0 removes the binding.
int sock_setbindtodevice_locked(struct sock *sk, int ifindex)
{
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (ifindex < 0)
		return -EINVAL;
	sk->sk_bound_dev_if = ifindex;
	// Runs after the new index is stored, so a protocol whose hash depends on the device computes
	// it from the new value. The slot is optional.
	if (sk->sk_prot->rehash)
		sk->sk_prot->rehash(sk);
	// A route cached under the earlier binding may leave through the wrong device, so it must be
	// looked up again.
	sk_dst_reset(sk);
	return 0;
}

// Resolves the name to an index before taking the sock lock, so a bad name or a failed copy leaves
// the binding unchanged. An empty name, or optlen 0, keeps index at 0 and so unbinds the sock.
int sock_setbindtodevice(struct sock *sk, struct sockopt_buf optval, int optlen)
{
	// An interface name holds at most 15 characters and its terminator.
	char devname[16];
	int index = 0;
	if (optlen < 0)
		return -EINVAL;
	// Longer input is cut, not refused. With the buffer zeroed below and at most 15 bytes copied,
	// the last byte stays 0 and the name is always terminated.
	if (optlen > 15)
		optlen = 15;
	memset(devname, 0, sizeof(devname));
	if (sockopt_read(devname, optval, (size_t)optlen))
		return -EFAULT;
	if (devname[0] != '\0') {
		rcu_read_lock();
		index = sock_dev_index_by_name(sock_net(sk), devname);
		rcu_read_unlock();
		if (index < 0)
			return -ENODEV;
	}
	lock_sock(sk);
	int ret = sock_setbindtodevice_locked(sk, index);
	release_sock(sk);
	return ret;
}

// Writes the bound device's name to optval and its length, terminator included, to optlen: "eth0"
// reports 5.
int sock_getbindtodevice(struct sock *sk, struct sockopt_buf optval, struct sockopt_buf optlen, int len)
{
	char devname[16];
	// An unbound sock is not an error: optlen gets 0 and optval is left untouched, whatever room
	// the caller gave.
	if (sk->sk_bound_dev_if == 0) {
		len = 0;
		goto zero;
	}
	// Room for the longest possible name is required, even when the actual one is shorter.
	if (len < (int)sizeof(devname))
		return -EINVAL;
	{
		int ret = netdev_get_name(sock_net(sk), devname, sk->sk_bound_dev_if);
		if (ret)
			return ret;
	}
	len = (int)strlen(devname) + 1;
	if (sockopt_write(optval, devname, (size_t)len))
		return -EFAULT;
zero:
	if (sockopt_write(optlen, &len, sizeof(len)))
		return -EFAULT;
	return 0;
}

} // namespace

/* Software receive timestamping: the first of the two flags on counts the sock as a
 * timestamp user; the last one off drops it. */
void sock_enable_timestamp(struct sock *sk, int flag)
{
	if (!sock_flag(sk, (enum sock_flags)flag)) {
		// Taken before the new flag is set; afterwards the test below would find a flag on every
		// time and never count the sock.
		unsigned long previous_flags = sk->sk_flags;
		sock_set_flag(sk, (enum sock_flags)flag);
		const unsigned long both = (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);
		if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX && !(previous_flags & both))
			net_enable_timestamp();
	}
}

// Here flags is a mask, whereas sock_enable_timestamp takes a bit number; callers must shift the
// flag themselves.
void sock_disable_timestamp(struct sock *sk, unsigned long flags)
{
	if (sk->sk_flags & flags) {
		const unsigned long both = (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);
		sk->sk_flags &= ~flags;
		// Looks at the flags that remain. If both were on and one is cleared, the sock still
		// counts as a user.
		if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX && !(sk->sk_flags & both))
			net_disable_timestamp();
	}
}

// Reads a leading int from optval, then applies the option under the sock lock. Options with
// larger values read optval again inside their case. Once the lock is held, every case reports
// through ret and leaves by break, so that the release at the end is reached; a return from inside
// the switch would leave the sock locked.
int sock_setsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval, unsigned int optlen_u)
{
	struct sock *sk = sock->sk;
	int optlen = (int)optlen_u;
	int val, valbool, ret = 0;
	struct linger ling;

	// Handled ahead of the int check because a device name may be shorter than four bytes, and
	// ahead of lock_sock because the helper takes that lock itself.
	if (optname == SO_BINDTODEVICE)
		return sock_setbindtodevice(sk, optval, optlen);
	if (optlen < (int)sizeof(int))
		return -EINVAL;
	if (sockopt_read(&val, optval, sizeof(val)))
		return -EFAULT;
	valbool = val ? 1 : 0;

	lock_sock(sk);
	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_REUSEADDR:
		sk->sk_reuse = valbool ? 1 : 0;
		break;
	case SO_REUSEPORT:
		sk->sk_reuseport = (unsigned char)valbool;
		break;
	// These four can only be read; sock_getsockopt answers them.
	case SO_TYPE:
	case SO_PROTOCOL:
	case SO_DOMAIN:
	case SO_ERROR:
		ret = -ENOPROTOOPT;
		break;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
		sk_dst_reset(sk);
		break;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
		break;
	// Capped at the system limit without an error, then continues into the part shared with
	// SO_SNDBUFFORCE.
	case SO_SNDBUF:
		val = val < sysctl_wmem_max ? val : sysctl_wmem_max;
	set_sndbuf:
		// Keeps the doubling below within an int. This matters on the forced path, which skips the
		// system limit: a request of 2000000000 becomes 1073741823 and is stored as 2147483646.
		val = val < INT_MAX / 2 ? val : INT_MAX / 2;
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		// The stored size is twice the request and is what getsockopt returns: asking for 65536
		// reads back as 131072, provided that the system limit allows it and the minimum is not
		// higher.
		WRITE_ONCE(sk->sk_sndbuf, val * 2 > SOCK_MIN_SNDBUF ? val * 2 : SOCK_MIN_SNDBUF);
		// A larger buffer may make room at once, so writers waiting for space are notified.
		sk->sk_write_space(sk);
		break;
	// Enters the shared part past the sysctl_wmem_max cap, hence the capability check. A negative
	// size becomes 0 and ends up as the minimum.
	case SO_SNDBUFFORCE:
		if (!capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		if (val < 0)
			val = 0;
		goto set_sndbuf;
	// Same steps as the send buffer, with its own limit, lock bit and minimum, but with no one to
	// notify.
	case SO_RCVBUF:
		val = val < sysctl_rmem_max ? val : sysctl_rmem_max;
	set_rcvbuf:
		val = val < INT_MAX / 2 ? val : INT_MAX / 2;
		sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		WRITE_ONCE(sk->sk_rcvbuf, val * 2 > SOCK_MIN_RCVBUF ? val * 2 : SOCK_MIN_RCVBUF);
		break;
	case SO_RCVBUFFORCE:
		if (!capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		if (val < 0)
			val = 0;
		goto set_rcvbuf;
	case SO_KEEPALIVE:
		// The protocol's hook runs before SOCK_KEEPOPEN changes, so it can still compare the old
		// state with the new one.
		if (sk->sk_prot->keepalive)
			sk->sk_prot->keepalive(sk, valbool);
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		break;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
		break;
	case SO_NO_CHECK:
		sk->sk_no_check_tx = (unsigned int)valbool;
		break;
	case SO_PRIORITY:
		// Priorities 0 to 6 are open to everyone; others, negative values included, need
		// CAP_NET_ADMIN in the sock's namespace.
		if ((val >= 0 && val <= 6) || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			sk->sk_priority = (u32)val;
		else
			ret = -EPERM;
		break;
	case SO_LINGER:
		// The check at the top only guarantees one int, and struct linger holds two.
		if (optlen < (int)sizeof(ling)) {
			ret = -EINVAL;
			break;
		}
		if (sockopt_read(&ling, optval, sizeof(ling))) {
			ret = -EFAULT;
			break;
		}
		// Turning lingering off leaves sk_lingertime alone, so getsockopt then reports l_onoff 0
		// together with the earlier time.
		if (!ling.l_onoff) {
			sock_reset_flag(sk, SOCK_LINGER);
		} else {
			// In 64 bits: a long linger must read back as set, not wrapped.
			sk->sk_lingertime = (unsigned long)(unsigned int)ling.l_linger * (unsigned long)HZ_SOCK;
			sock_set_flag(sk, SOCK_LINGER);
		}
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		break;
	case SO_PASSCRED:
		if (valbool)
			set_bit(SOCK_PASSCRED, &sock->flags);
		else
			clear_bit(SOCK_PASSCRED, &sock->flags);
		break;
	case SO_PASSSEC:
		if (valbool)
			set_bit(SOCK_PASSSEC, &sock->flags);
		else
			clear_bit(SOCK_PASSSEC, &sock->flags);
		break;
	// Three flags encode the four variants: SOCK_RCVTSTAMP for on, SOCK_RCVTSTAMPNS for
	// nanoseconds and SOCK_TSTAMP_NEW for the new layout. Each call that enables a variant
	// rewrites all three, so the latest choice replaces the one before.
	case SO_TIMESTAMP_OLD:
	case SO_TIMESTAMP_NEW:
	case SO_TIMESTAMPNS_OLD:
	case SO_TIMESTAMPNS_NEW:
		if (valbool) {
			if (optname == SO_TIMESTAMP_NEW || optname == SO_TIMESTAMPNS_NEW)
				sock_set_flag(sk, SOCK_TSTAMP_NEW);
			else
				sock_reset_flag(sk, SOCK_TSTAMP_NEW);
			if (optname == SO_TIMESTAMP_OLD || optname == SO_TIMESTAMP_NEW)
				sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
			else
				sock_set_flag(sk, SOCK_RCVTSTAMPNS);
			sock_set_flag(sk, SOCK_RCVTSTAMP);
			sock_enable_timestamp(sk, SOCK_TIMESTAMP);
		} else {
			// SOCK_TIMESTAMP stays set, so the sock remains counted by sock_enable_timestamp, and
			// switching timestamps on again does not count it twice.
			sock_reset_flag(sk, SOCK_RCVTSTAMP);
			sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		}
		break;
	case SO_TIMESTAMPING_NEW:
	case SO_TIMESTAMPING_OLD:
		if (val & ~SOF_TIMESTAMPING_MASK) {
			ret = -EINVAL;
			break;
		}
		// The key restarts only when OPT_ID goes from off to on; repeating the option on a sock
		// that has it keeps the numbering going.
		if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
			// No TCP sock exists yet to start its key at a sequence number.
			if (sk_is_tcp_stream(sk)) {
				if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)) {
					ret = -EINVAL;
					break;
				}
			}
			sk->sk_tskey = 0;
		}
		// Statistics are accepted only together with the mode that returns timestamps without the
		// packet's data.
		if ((val & SOF_TIMESTAMPING_OPT_STATS) && !(val & SOF_TIMESTAMPING_OPT_TSONLY)) {
			ret = -EINVAL;
			break;
		}
		// Replaces the whole set: a flag missing from val is switched off.
		sk->sk_tsflags = (u16)val;
		sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_TIMESTAMPING_NEW);
		if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
			sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
		else
			sock_disable_timestamp(sk, 1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);
		break;
	// A negative mark means as large as possible. Without a family hook 0 is stored as 1, since a
	// reader always waits for at least one byte.
	case SO_RCVLOWAT:
		if (val < 0)
			val = INT_MAX;
		if (sock->ops->set_rcvlowat)
			ret = sock->ops->set_rcvlowat(sk, val);
		else
			WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
		break;
	// The helper reads optval again with its own length check, because a timeval is longer than
	// the int read above.
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen, optname == SO_RCVTIMEO_OLD);
		break;
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen, optname == SO_SNDTIMEO_OLD);
		break;
	// The attach options demand an exact length, so a longer buffer is refused as well as a
	// shorter one.
	case SO_ATTACH_FILTER:
		ret = optlen == 16 ? sk_attach_filter(optval, sk) : -EINVAL;
		break;
	case SO_ATTACH_BPF:
		ret = optlen == (int)sizeof(u32) ? sk_attach_bpf((u32)val, sk) : -EINVAL;
		break;
	case SO_ATTACH_REUSEPORT_CBPF:
		ret = optlen == 16 ? sk_reuseport_attach_filter(optval, sk) : -EINVAL;
		break;
	case SO_ATTACH_REUSEPORT_EBPF:
		ret = optlen == (int)sizeof(u32) ? sk_reuseport_attach_bpf((u32)val, sk) : -EINVAL;
		break;
	case SO_DETACH_REUSEPORT_BPF:
		ret = reuseport_detach_prog(sk);
		break;
	case SO_DETACH_FILTER:
		ret = sk_detach_filter(sk);
		break;
	// Works one way: once the filter is locked, clearing the flag gives -EPERM, while setting it
	// again succeeds.
	case SO_LOCK_FILTER:
		if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
			ret = -EPERM;
		else
			sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
		break;
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			ret = -EPERM;
		} else if ((u32)val != sk->sk_mark) {
			sk->sk_mark = (u32)val;
			sk_dst_reset(sk);
		}
		break;
	case SO_RXQ_OVFL:
		sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
		break;
	case SO_WIFI_STATUS:
		sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
		break;
	case SO_PEEK_OFF:
		if (sock->ops->set_peek_off)
			ret = sock->ops->set_peek_off(sk, val);
		else
			ret = -EOPNOTSUPP;
		break;
	case SO_NOFCS:
		sock_valbool_flag(sk, SOCK_NOFCS, valbool);
		break;
	case SO_SELECT_ERR_QUEUE:
		sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
		break;
	case SO_BUSY_POLL:
		// Lowering the value is free, raising it needs CAP_NET_ADMIN. As unsigned, a negative
		// value is usually larger than the current one, so an unprivileged caller normally gets
		// -EPERM and a privileged one -EINVAL.
		if ((unsigned int)val > sk->sk_ll_usec && !capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
		} else {
			if (val < 0)
				ret = -EINVAL;
			else
				WRITE_ONCE(sk->sk_ll_usec, (unsigned int)val);
		}
		break;
	case SO_MAX_PACING_RATE: {
		// All ones in 32 bits stands for no limit and is widened to all ones in a long; 4294967294
		// stays an ordinary rate.
		unsigned long ulval = (unsigned int)val == ~0U ? ~0UL : (unsigned int)val;
		// A caller that passes eight bytes means a 64-bit rate, so the value is read again in
		// full.
		if (optlen >= (int)sizeof(u64)) {
			u64 v64;
			if (sockopt_read(&v64, optval, sizeof(v64))) {
				ret = -EFAULT;
				break;
			}
			ulval = (unsigned long)v64;
		}
		// A real limit needs pacing. The exchange only moves NONE to NEEDED, so any other state
		// already set is left as it is.
		if (ulval != ~0UL) {
			cmpxchg(&sk->sk_pacing_status, (u32)SK_PACING_NONE, (u32)SK_PACING_NEEDED);
		}
		sk->sk_max_pacing_rate = ulval;
		// The current rate is pulled down to the new cap but never raised by it.
		sk->sk_pacing_rate = sk->sk_pacing_rate < ulval ? sk->sk_pacing_rate : ulval;
		break;
	}
	case SO_INCOMING_CPU:
		WRITE_ONCE(sk->sk_incoming_cpu, val);
		break;
	case SO_CNX_ADVICE:
		// No route can be cached yet, so none takes the advice.
		break;
	// ret is still 0 on entry, so the test below uses it to tell whether the family and protocol
	// were accepted.
	case SO_ZEROCOPY:
		if (sk->sk_family == PF_INET || sk->sk_family == PF_INET6) {
			if (!((sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP_SOCK) ||
			      (sk->sk_type == SOCK_DGRAM && sk->sk_protocol == IPPROTO_UDP_SOCK)))
				ret = -ENOTSUPP;
		} else if (sk->sk_family != PF_RDS) {
			ret = -ENOTSUPP;
		}
		if (!ret) {
			// Stricter than the other switches, where any nonzero value means on.
			if (val < 0 || val > 1)
				ret = -EINVAL;
			else
				sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
		}
		break;
	case SO_TXTIME: {
		struct sock_txtime sk_txtime;
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			ret = -EPERM;
		} else if (optlen != (int)sizeof(sk_txtime)) {
			ret = -EINVAL;
		} else if (sockopt_read(&sk_txtime, optval, sizeof(sk_txtime))) {
			ret = -EFAULT;
		} else if (sk_txtime.flags & ~SOF_TXTIME_FLAGS_MASK) {
			ret = -EINVAL;
		} else {
			// This option has no off setting: every accepted call turns the flag on and replaces
			// the clock and both modes.
			sock_valbool_flag(sk, SOCK_TXTIME, true);
			sk->sk_clockid = (u8)sk_txtime.clockid;
			sk->sk_txtime_deadline_mode = !!(sk_txtime.flags & SOF_TXTIME_DEADLINE_MODE);
			sk->sk_txtime_report_errors = !!(sk_txtime.flags & SOF_TXTIME_REPORT_ERRORS);
		}
		break;
	}
	case SO_BINDTOIFINDEX:
		ret = sock_setbindtodevice_locked(sk, val);
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return ret;
}
EXPORT_SYMBOL(sock_setsockopt);

namespace {
// Takes the reference under sk_peer_lock, so the cred stays alive after the unlock even if the
// sock's peer changes. The caller must put_cred a non-null result.
const struct cred *sk_get_peer_cred(struct sock *sk)
{
	spin_lock(&sk->sk_peer_lock);
	const struct cred *cred = sk->sk_peer_cred ? get_cred(sk->sk_peer_cred) : nullptr;
	spin_unlock(&sk->sk_peer_lock);
	return cred;
}

// Numbers are translated for the reading process: the pid into its pid namespace, the ids into its
// user namespace. Without a cred both ids stay (u32)-1.
void cred_to_ucred(struct pid *pid, const struct cred *cred, struct ucred *ucred)
{
	ucred->pid = (u32)pid_vnr(pid);
	ucred->uid = ucred->gid = (u32)-1;
	if (cred) {
		struct user_namespace *current_ns = current_user_ns();
		ucred->uid = from_kuid_munged(current_ns, cred->euid);
		ucred->gid = from_kgid_munged(current_ns, cred->egid);
	}
}
} // namespace

// Most cases fill v and set lv to its size, and the tail copies the smaller of lv and the caller's
// room. Cases that write optval themselves jump to lenout or return directly. The sock lock is not
// taken here, so a value may already be out of date when the caller sees it.
int sock_getsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval, struct sockopt_buf optlen)
{
	struct sock *sk = sock->sk;
	union {
		int val;
		u64 val64;
		unsigned long ulval;
		struct linger ling;
		struct __kernel_sock_timeval tm;
		struct sock_txtime txtime;
		u32 meminfo[SK_MEMINFO_VARS];
	} v;
	int lv = sizeof(int);
	int len;

	if (sockopt_read(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// The union is cleared so that no stack bytes reach the caller. SO_TXTIME also relies on it,
	// since it ORs into flags, as does SO_BSDCOMPAT, which sets no value and so reports 0.
	memset(&v, 0, sizeof(v));

	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SOCK_DBG);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v.val = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_SNDBUF:
		v.val = READ_ONCE(sk->sk_sndbuf);
		break;
	case SO_RCVBUF:
		v.val = READ_ONCE(sk->sk_rcvbuf);
		break;
	case SO_REUSEADDR:
		v.val = sk->sk_reuse;
		break;
	case SO_REUSEPORT:
		v.val = sk->sk_reuseport;
		break;
	case SO_KEEPALIVE:
		v.val = sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_TYPE:
		v.val = (int)sk->sk_type;
		break;
	case SO_PROTOCOL:
		v.val = (int)sk->sk_protocol;
		break;
	case SO_DOMAIN:
		v.val = sk->sk_family;
		break;
	case SO_ERROR:
		// Reading consumes the error. sock_error gives a negative code, turned positive here; only
		// when there is none is the soft error fetched and cleared.
		v.val = -sock_error(sk);
		if (v.val == 0)
			v.val = xchg(&sk->sk_err_soft, 0);
		break;
	case SO_OOBINLINE:
		v.val = sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_NO_CHECK:
		v.val = (int)sk->sk_no_check_tx;
		break;
	case SO_PRIORITY:
		v.val = (int)sk->sk_priority;
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
		v.ling.l_linger = (int)(sk->sk_lingertime / HZ_SOCK);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		break;
	case SO_TIMESTAMP_OLD:
		// Microsecond mode is RCVTSTAMP without RCVTSTAMPNS, because the nanosecond variants set
		// both flags.
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) &&
			!sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS_OLD:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW);
		break;
	case SO_TIMESTAMP_NEW:
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPNS_NEW:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		v.val = sk->sk_tsflags;
		break;
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		lv = sock_get_timeout(sk->sk_rcvtimeo, &v, optname == SO_RCVTIMEO_OLD);
		break;
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		lv = sock_get_timeout(sk->sk_sndtimeo, &v, optname == SO_SNDTIMEO_OLD);
		break;
	case SO_RCVLOWAT:
		v.val = READ_ONCE(sk->sk_rcvlowat);
		break;
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_PASSCRED:
		v.val = test_bit(SOCK_PASSCRED, &sock->flags);
		break;
	case SO_PEERCRED: {
		struct ucred peercred;
		if (len > (int)sizeof(peercred))
			len = sizeof(peercred);
		// Held while pid and cred are translated, so both describe the same peer. The copy to the
		// caller comes after the unlock, because it may fault and sleep.
		spin_lock(&sk->sk_peer_lock);
		cred_to_ucred(sk->sk_peer_pid, sk->sk_peer_cred, &peercred);
		spin_unlock(&sk->sk_peer_lock);
		if (sockopt_write(optval, &peercred, (size_t)len))
			return -EFAULT;
		goto lenout;
	}
	case SO_PEERGROUPS: {
		const struct cred *cred = sk_get_peer_cred(sk);
		if (!cred)
			return -ENODATA;
		int n = cred->group_info->ngroups;
		int ret = 0;
		// Too little room reports the size needed along with -ERANGE, so the caller can retry:
		// three groups need 12 bytes, so a length of 8 comes back as 12 with no group written.
		if (len < n * (int)sizeof(u32)) {
			len = n * (int)sizeof(u32);
			ret = -ERANGE;
		} else {
			len = n * (int)sizeof(u32);
			struct user_namespace *user_ns = current_user_ns();
			for (int i = 0; i < n && !ret; i++) {
				u32 gid = from_kgid_munged(user_ns, cred->group_info->gid[i]);
				if (sockopt_write(sockopt_advance(optval, (size_t)i * sizeof(u32)), &gid, sizeof(gid)))
					ret = -EFAULT;
			}
		}
		// Reached on success and on both errors, so the reference from sk_get_peer_cred is always
		// dropped.
		put_cred(cred);
		if (ret == -EFAULT)
			return ret;
		if (sockopt_write(optlen, &len, sizeof(len)))
			return -EFAULT;
		return ret;
	}
	case SO_PEERNAME: {
		struct sockaddr_storage address;
		lv = sock->ops->getname(sock, (struct sockaddr *)&address, 2);
		if (lv < 0)
			return -ENOTCONN;
		// Asking for more bytes than the address has is an error here, whereas the common tail
		// would shorten the length.
		if (lv < len)
			return -EINVAL;
		if (sockopt_write(optval, &address, (size_t)len))
			return -EFAULT;
		goto lenout;
	}
	case SO_ACCEPTCONN:
		v.val = sk->sk_state == TCP_LISTEN;
		break;
	case SO_PASSSEC:
		v.val = test_bit(SOCK_PASSSEC, &sock->flags);
		break;
	case SO_PEERSEC:
		// The security hook takes plain user pointers, so kernel buffers cannot be served.
		if (optval.is_kernel || optlen.is_kernel)
			return -ENOPROTOOPT;
		return security_socket_getpeersec_stream(sock, (char __user *)optval.user, (int __user *)optlen.user,
							 (unsigned int)len);
	case SO_MARK:
		v.val = (int)sk->sk_mark;
		break;
	case SO_RXQ_OVFL:
		v.val = sock_flag(sk, SOCK_RXQ_OVFL);
		break;
	case SO_WIFI_STATUS:
		v.val = sock_flag(sk, SOCK_WIFI_STATUS);
		break;
	case SO_PEEK_OFF:
		if (!sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		v.val = READ_ONCE(sk->sk_peek_off);
		break;
	case SO_NOFCS:
		v.val = sock_flag(sk, SOCK_NOFCS);
		break;
	case SO_BINDTODEVICE:
		return sock_getbindtodevice(sk, optval, optlen, len);
	case SO_GET_FILTER: {
		int ret = sk_get_filter(sk, optval, (unsigned int)len);
		if (ret < 0)
			return ret;
		// The filter code has already written optval; its non-negative result is reported as the
		// length.
		len = ret;
		goto lenout;
	}
	case SO_LOCK_FILTER:
		v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
		break;
	case SO_BPF_EXTENSIONS:
		v.val = 64;
		break;
	case SO_SELECT_ERR_QUEUE:
		v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
		break;
	case SO_BUSY_POLL:
		v.val = (int)sk->sk_ll_usec;
		break;
	case SO_MAX_PACING_RATE:
		// With room for less than 64 bits, a rate that does not fit is reported as all ones:
		// 5000000000 reads as 4294967295.
		if (len < (int)sizeof(u64)) {
			lv = sizeof(u32);
			v.val = sk->sk_max_pacing_rate > ~0U ? ~0 : (int)sk->sk_max_pacing_rate;
		} else {
			lv = sizeof(u64);
			v.ulval = sk->sk_max_pacing_rate;
		}
		break;
	case SO_INCOMING_CPU:
		v.val = READ_ONCE(sk->sk_incoming_cpu);
		break;
	case SO_MEMINFO:
		sk_get_meminfo(sk, v.meminfo);
		lv = sizeof(v.meminfo);
		if (len > lv)
			len = lv;
		if (sockopt_write(optval, &v.meminfo, (size_t)len))
			return -EFAULT;
		goto lenout;
	case SO_INCOMING_NAPI_ID:
		v.val = napi_id_valid(sk->sk_napi_id) ? (int)sk->sk_napi_id : 0;
		break;
	case SO_COOKIE:
		lv = sizeof(u64);
		// A cookie is useful only whole, so a short buffer is refused instead of getting a
		// truncated value.
		if (len < lv)
			return -EINVAL;
		v.val64 = sock_gen_cookie(sk);
		break;
	case SO_ZEROCOPY:
		v.val = sock_flag(sk, SOCK_ZEROCOPY);
		break;
	case SO_TXTIME:
		lv = sizeof(v.txtime);
		v.txtime.clockid = sk->sk_clockid;
		v.txtime.flags |= sk->sk_txtime_deadline_mode ? SOF_TXTIME_DEADLINE_MODE : 0;
		v.txtime.flags |= sk->sk_txtime_report_errors ? SOF_TXTIME_REPORT_ERRORS : 0;
		break;
	case SO_BINDTOIFINDEX:
		v.val = sk->sk_bound_dev_if;
		break;
	default:
		return -ENOPROTOOPT;
	}

	// A larger buffer is reported down to the value's size, so 16 bytes offered for an int come
	// back as 4; a smaller one gets only the leading bytes.
	if (len > lv)
		len = lv;
	if (sockopt_write(optval, &v, (size_t)len))
		return -EFAULT;
lenout:
	if (sockopt_write(optlen, &len, sizeof(len)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(sock_getsockopt);
