// The congestion-control registry: the list of algorithms with their keys, each namespace's
// default, the allowed set unprivileged sockets may choose from, assigning and switching a
// socket's algorithm; and Reno with the two growth routines other algorithms reuse.
#define pr_fmt(fmt) "TCP: " fmt

#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/jhash.h>
#include <ombri/kmod.h>
#include <ombri/list.h>
#include <ombri/module.h>
#include <ombri/net_namespace.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/tcp.h>

namespace {

// Algorithms enter through registration, which checks their callbacks and derives a key, and are
// then found by name or key by walking one list. Changes to the list are made under the spinlock,
// while readers rely on RCU and take a module reference before keeping a pointer. A socket first
// gets its namespace's default, is initialised separately, and may later be switched, which
// releases the old algorithm before the new one starts. The growth routines at the end work only
// on the socket's window fields.
constinit DEFINE_SPINLOCK(tcp_cong_list_lock);
constinit LIST_HEAD(tcp_cong_list);

// The ECN-capable mark of the socket's outgoing IP header (ECT(0) in the TOS byte).
void tcp_ca_set_ecn(struct sock *sk, const struct tcp_congestion_ops *ca)
{
	// Only the low two TOS bits change, so the upper six keep their value: 0xb9 becomes 0xba with
	// the mark and 0xb8 without it.
	if (ca->flags & TCP_CONG_NEEDS_ECN)
		inet_sk(sk)->tos = (u8)((inet_sk(sk)->tos & ~3) | 2);
	else
		inet_sk(sk)->tos &= (u8)~3;
}

// The caller must hold the RCU read lock or tcp_cong_list_lock, and the result is usable only
// while that protection or a module reference lasts.
struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
	struct tcp_congestion_ops *e;
	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (strcmp(e->name, name) == 0)
			return e;
	}
	return nullptr;
}

// Names are matched against whole words of a space-separated list.
const char *next_word(char **p)
{
	// The string is cut in place by overwriting the space after each word, so a walked buffer
	// can't be walked again without restoring it. Blanks alone yield null, like an empty string.
	char *s = *p;
	while (*s == ' ')
		s++;
	if (!*s) {
		*p = s;
		return nullptr;
	}
	char *w = s;
	while (*s && *s != ' ')
		s++;
	if (*s)
		*s++ = '\0';
	*p = s;
	return w;
}

void tcp_list_names(char *buf, size_t maxlen, bool allowed_only)
{
	size_t offs = 0;
	if (!maxlen)
		return;
	buf[0] = '\0';
	rcu_read_lock();
	struct tcp_congestion_ops *ca;
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if (allowed_only && !(ca->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		int n = snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
		// A name that doesn't fit whole is dropped and ends the list. With maxlen 8, "reno" leaves
		// 4 bytes, " cubic" needs 6 and a terminator, and the buffer is cut back to "reno".
		if (n < 0 || (size_t)n >= maxlen - offs) {
			buf[offs] = '\0';
			break;
		}
		offs += (size_t)n;
	}
	rcu_read_unlock();
}

} // namespace

extern "C" {

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	// One of cong_avoid and cong_control is enough. Hooks such as init and release are optional
	// because their callers test them first.
	if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
		pr_err("%s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	// The hash covers the whole name array, so the bytes after the terminator influence the key
	// too.
	ca->key = jhash(ca->name, sizeof(ca->name), (u32)strlen(ca->name));

	int ret = 0;
	spin_lock(&tcp_cong_list_lock);
	// Checking and adding under one lock keeps two registrations from both claiming a key.
	// TCP_CA_UNSPEC is refused because key lookups by name return it for "not found".
	if (ca->key == TCP_CA_UNSPEC || tcp_ca_find_key(ca->key)) {
		pr_notice("%s already registered or non-unique key\n", ca->name);
		ret = -EEXIST;
	} else {
		list_add_tail_rcu(&ca->list, &tcp_cong_list);
		pr_debug("%s registered\n", ca->name);
	}
	spin_unlock(&tcp_cong_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_register_congestion_control);

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
	spin_lock(&tcp_cong_list_lock);
	list_del_rcu(&ca->list);
	spin_unlock(&tcp_cong_list_lock);
	// Sockets that still point at it hold its module; wait for readers of the list.
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(tcp_unregister_congestion_control);

const struct tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
	struct tcp_congestion_ops *e;
	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (e->key == key)
			return e;
	}
	return nullptr;
}

// Must be entered with the RCU read lock held exactly once. Loading a module can sleep, so the
// lock is dropped around it, and RCU pointers the caller fetched earlier may be stale afterwards.
const struct tcp_congestion_ops *tcp_ca_lookup_or_load(struct net *net, const char *name, bool cap_net_admin)
{
	const struct tcp_congestion_ops *ca = tcp_ca_find(name);
	if (!ca && cap_net_admin) {
		rcu_read_unlock();
		request_module("tcp_%s", name);
		rcu_read_lock();
		ca = tcp_ca_find(name);
	}
	return ca;
}

// An unknown name gives TCP_CA_UNSPEC and leaves *ecn_ca unwritten, so the caller must preset it.
u32 tcp_ca_get_key_by_name(struct net *net, const char *name, bool *ecn_ca)
{
	u32 key = TCP_CA_UNSPEC;
	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_lookup_or_load(net, name, capable(CAP_NET_ADMIN));
	if (ca) {
		key = ca->key;
		*ecn_ca = ca->flags & TCP_CONG_NEEDS_ECN;
	}
	rcu_read_unlock();
	return key;
}
EXPORT_SYMBOL_GPL(tcp_ca_get_key_by_name);

// The buffer needs room for TCP_CA_NAME_MAX bytes whatever the name's length; an unknown key
// returns null and leaves it untouched.
char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
	char *ret = nullptr;
	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
	if (ca) {
		memcpy(buffer, ca->name, TCP_CA_NAME_MAX);
		ret = buffer;
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_ca_get_name_by_key);

void tcp_assign_congestion_control(struct sock *sk)
{
	struct net *net = sock_net(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	rcu_read_lock();
	const struct tcp_congestion_ops *ca = rcu_dereference(net->ipv4.tcp_congestion_control);
	// The reference must be taken inside the RCU section, before the default can go away. If it
	// can't be had, the socket falls back to Reno.
	if (!ca || !try_module_get(ca->owner))
		ca = &tcp_reno;
	icsk->icsk_ca_ops = ca;
	rcu_read_unlock();

	// Private state starts zeroed, but the algorithm's init hook is not run here; that is left to
	// tcp_init_congestion_control.
	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	tcp_ca_set_ecn(sk, ca);
}

void tcp_init_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// Zero tells tcp_undo_cwnd_reduction that there is no earlier threshold to restore.
	tcp_sk(sk)->prior_ssthresh = 0;
	if (icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
	tcp_ca_set_ecn(sk, icsk->icsk_ca_ops);
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// The release hook may be module code, so it has to run before the reference is dropped.
	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	module_put(icsk->icsk_ca_ops->owner);
}

// The caller must already hold a module reference on ca, which passes to the socket.
void tcp_ca_switch_reinit(struct sock *sk, const struct tcp_congestion_ops *ca)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	tcp_cleanup_congestion_control(sk);
	icsk->icsk_ca_ops = ca;
	icsk->icsk_ca_setsockopt = 1;
	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	tcp_ca_set_ecn(sk, ca);
	// A closed or listening socket gets the algorithm assigned but not initialised.
	if (!((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
		tcp_init_congestion_control(sk);
}

int tcp_set_default_congestion_control(struct net *net, const char *name)
{
	int ret;
	rcu_read_lock();
	struct tcp_congestion_ops *ca = (struct tcp_congestion_ops *)tcp_ca_lookup_or_load(net, name, true);
	if (!ca) {
		ret = -ENOENT;
	} else if (!try_module_get(ca->owner)) {
		ret = -EBUSY;
	} else if (!net_eq(net, &init_net) && !(ca->flags & TCP_CONG_NON_RESTRICTED)) {
		// Only the first namespace may choose outside the allowed set.
		module_put(ca->owner);
		ret = -EPERM;
	} else {
		// The exchange hands each replaced default to exactly one caller, so its reference is
		// dropped once; the new default keeps the one taken above.
		const struct tcp_congestion_ops *prev = xchg(&net->ipv4.tcp_congestion_control, ca);
		if (prev)
			module_put(prev->owner);
		// The flag sits on the shared algorithm, so a default chosen in one namespace becomes
		// allowed in the others as well.
		ca->flags |= TCP_CONG_NON_RESTRICTED;
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

void tcp_get_default_congestion_control(struct net *net, char *name)
{
	rcu_read_lock();
	const struct tcp_congestion_ops *ca = rcu_dereference(net->ipv4.tcp_congestion_control);
	if (!ca)
		ca = &tcp_reno;
	memcpy(name, ca->name, TCP_CA_NAME_MAX);
	rcu_read_unlock();
}

void tcp_get_available_congestion_control(char *buf, size_t maxlen) { tcp_list_names(buf, maxlen, false); }

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) { tcp_list_names(buf, maxlen, true); }

int tcp_set_allowed_congestion_control(char *val)
{
	char *saved = kstrdup(val, GFP_USER);
	if (!saved)
		return -ENOMEM;

	int ret = 0;
	spin_lock(&tcp_cong_list_lock);
	char *p = saved;
	// All names are checked before any flag changes, so one unknown name leaves the allowed set as
	// it was.
	for (const char *name; (name = next_word(&p));) {
		if (!tcp_ca_find(name)) {
			ret = -ENOENT;
			goto out;
		}
	}
	{
		struct tcp_congestion_ops *ca;
		list_for_each_entry_rcu(ca, &tcp_cong_list, list)
			ca->flags &= ~TCP_CONG_NON_RESTRICTED;
	}
	// The first walk turned "reno cubic" into "reno" plus a stray tail, so the copy is restored
	// before the second.
	memcpy(saved, val, strlen(val) + 1);
	p = saved;
	// The lookup can't return null: the lock has been held since the first pass found every name.
	for (const char *name; (name = next_word(&p));)
		tcp_ca_find(name)->flags |= TCP_CONG_NON_RESTRICTED;
out:
	spin_unlock(&tcp_cong_list_lock);
	kfree(saved);
	return ret;
}

int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool reinit, bool cap_net_admin)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int err = 0;
	if (icsk->icsk_ca_dst_locked)
		return -EPERM;

	rcu_read_lock();
	const struct tcp_congestion_ops *ca =
		load ? tcp_ca_lookup_or_load(sock_net(sk), name, cap_net_admin) : tcp_ca_find(name);

	if (ca == icsk->icsk_ca_ops) {
		// Asking for the current algorithm only records that the application chose it.
		icsk->icsk_ca_setsockopt = 1;
		goto out;
	}
	if (!ca) {
		err = -ENOENT;
	} else if (!load) {
		// Trusted callers may pick any algorithm.
		if (!try_module_get(ca->owner)) {
			err = -EBUSY;
		} else if (reinit) {
			tcp_ca_switch_reinit(sk, ca);
		} else {
			// Without reinit only the pointer and the module references change hands: neither
			// release nor init runs, and the private area keeps its contents.
			const struct tcp_congestion_ops *old = icsk->icsk_ca_ops;
			icsk->icsk_ca_ops = ca;
			module_put(old->owner);
		}
	} else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) || cap_net_admin)) {
		err = -EPERM;
	} else if (!try_module_get(ca->owner)) {
		err = -EBUSY;
	} else {
		tcp_ca_switch_reinit(sk, ca);
	}
out:
	rcu_read_unlock();
	return err;
}

// Grows the window by the segments acknowledged, up to ssthresh, and returns those left over. With
// a window of 8, ssthresh 10 and 5 acknowledged, the window becomes 10 and 3 are returned. The
// window must not start above ssthresh, or the unsigned subtraction wraps.
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
	u32 cwnd = tp->snd_cwnd + acked;
	if (cwnd > tp->snd_ssthresh)
		cwnd = tp->snd_ssthresh;
	acked -= cwnd - tp->snd_cwnd;
	tp->snd_cwnd = cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
	return acked;
}
EXPORT_SYMBOL_GPL(tcp_slow_start);

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked)
{
	// Credit left from an earlier, larger w counts for one step.
	if (tp->snd_cwnd_cnt >= w) {
		tp->snd_cwnd_cnt = 0;
		tp->snd_cwnd++;
	}
	// Adds one segment per w acknowledged and carries the remainder. With w 10, a count of 8 and 5
	// acknowledged, 13 gives one step and leaves 3. As a divisor, w must not be zero.
	tp->snd_cwnd_cnt += acked;
	if (tp->snd_cwnd_cnt >= w) {
		u32 delta = tp->snd_cwnd_cnt / w;
		tp->snd_cwnd_cnt -= delta * w;
		tp->snd_cwnd += delta;
	}
	if (tp->snd_cwnd > tp->snd_cwnd_clamp)
		tp->snd_cwnd = tp->snd_cwnd_clamp;
}
EXPORT_SYMBOL_GPL(tcp_cong_avoid_ai);

void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// A window the sender isn't filling has not been tested by the network, so it doesn't grow.
	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tcp_in_slow_start(tp)) {
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	// Passing the window itself as w gives about one segment per round trip; segments left over
	// from slow start count here.
	tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}
EXPORT_SYMBOL_GPL(tcp_reno_cong_avoid);

u32 tcp_reno_ssthresh(struct sock *sk)
{
	// Halving stops at two segments: 10 gives 5, while 3 gives 2.
	u32 half = tcp_sk(sk)->snd_cwnd >> 1;
	return half > 2 ? half : 2;
}
EXPORT_SYMBOL_GPL(tcp_reno_ssthresh);

u32 tcp_reno_undo_cwnd(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	// Taking the larger value keeps any growth since the reduction: 12 now against 20 before
	// returns 20.
	return tp->snd_cwnd > tp->prior_cwnd ? tp->snd_cwnd : tp->prior_cwnd;
}
EXPORT_SYMBOL_GPL(tcp_reno_undo_cwnd);

struct tcp_congestion_ops tcp_reno = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.name = "reno",
	.owner = THIS_MODULE,
};

} // extern "C"
