// UDP's and UDP-Lite's socket tables: binding a port (named or chosen at random), joining
// a reuseport group, leaving and moving between chains, and the scored look-up of the
// socket a datagram belongs to, first by its exact address, then by the wildcard.
#include <ombri/bottom_half.h>
#include <ombri/cpu.h>
#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/inet_connection_sock.h>
#include <ombri/inet_hashtables.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/page_alloc.h>
#include <ombri/jhash.h>
#include <ombri/netns_ipv4.h>
#include <ombri/once.h>
#include <ombri/prandom.h>
#include <ombri/random.h>
#include <ombri/route.h>
#include <ombri/smp.h>
#include <ombri/sock_reuseport.h>
#include <ombri/udp.h>

DEFINE_STATIC_KEY_FALSE(udp_encap_needed_key);

namespace {

bool udp_sk_hashed(const struct sock *sk) { return !hlist_unhashed(&sk->sk_node); }

constexpr unsigned int PORTS_PER_CHAIN = 256; // bits of the random search's bitmap

// Whether sk2 keeps sk off the port: the rules both scans share. `tolerated` says the two
// share by SO_REUSEPORT instead.
bool udp_port_clash(const struct sock *sk, const struct sock *sk2, bool *tolerated, kuid_t uid)
{
	*tolerated = false;
	if (sk2 == sk || !net_eq(sock_net(sk2), sock_net(sk)))
		return false;
	if (sk2->sk_reuse && sk->sk_reuse)
		return false;
	if (sk2->sk_bound_dev_if && sk->sk_bound_dev_if && sk2->sk_bound_dev_if != sk->sk_bound_dev_if)
		return false;
	if (!inet_rcv_saddr_equal(sk, sk2, true))
		return false;
	if (sk2->sk_reuseport && sk->sk_reuseport && !rcu_access_pointer(sk->sk_reuseport_cb) &&
	    uid_eq(uid, sock_i_uid((struct sock *)sk2)))
		*tolerated = true;
	return true;
}

// The port-keyed scan of a primary chain. With a bitmap every conflicting socket marks its
// port's bit (port >> log) and the scan goes on; without one the first match decides.
int udp_port_conflict_scan(struct net *net, unsigned short num, struct udp_hslot *hslot, unsigned long *bitmap,
			   struct sock *sk, unsigned int log)
{
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;
	hlist_for_each_entry(sk2, &hslot->head, sk_node) {
		if (!net_eq(sock_net(sk2), net))
			continue;
		if (!bitmap && udp_sk(sk2)->udp_port_hash != num)
			continue;
		bool tolerated;
		if (!udp_port_clash(sk, sk2, &tolerated, uid))
			continue;
		if (!bitmap)
			return tolerated ? 0 : 1;
		if (!tolerated)
			__set_bit(udp_sk(sk2)->udp_port_hash >> log, bitmap);
	}
	return 0;
}

// The address-keyed scan of a secondary chain, under its own lock.
int udp_port_conflict_scan_addr(struct net *net, unsigned short num, struct udp_hslot *hslot2, struct sock *sk)
{
	kuid_t uid = sock_i_uid(sk);
	int res = 0;
	spin_lock(&hslot2->lock);
	struct udp_sock *up2;
	hlist_for_each_entry(up2, &hslot2->head, udp_portaddr_node) {
		struct sock *sk2 = &up2->inet.sk;
		if (!net_eq(sock_net(sk2), net) || up2->udp_port_hash != num)
			continue;
		bool tolerated;
		if (!udp_port_clash(sk, sk2, &tolerated, uid))
			continue;
		res = tolerated ? 0 : 1;
		break;
	}
	spin_unlock(&hslot2->lock);
	return res;
}

// A reuseport socket joins the group of a like socket of its chain, or founds one.
int udp_reuseport_add_sock(struct sock *sk, struct udp_hslot *hslot)
{
	struct net *net = sock_net(sk);
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;
	hlist_for_each_entry(sk2, &hslot->head, sk_node) {
		if (net_eq(sock_net(sk2), net) && sk2 != sk && sk2->sk_family == sk->sk_family &&
		    sk2->sk_ipv6only == sk->sk_ipv6only && udp_sk(sk2)->udp_port_hash == udp_sk(sk)->udp_port_hash &&
		    sk2->sk_bound_dev_if == sk->sk_bound_dev_if && sk2->sk_reuseport &&
		    uid_eq(uid, sock_i_uid(sk2)) && inet_rcv_saddr_equal(sk, sk2, false))
			return reuseport_add_sock(sk, sk2, inet_rcv_saddr_any(sk));
	}
	return reuseport_alloc(sk, inet_rcv_saddr_any(sk));
}

void hlist_add_tail_rcu_node(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *last = nullptr;
	for (struct hlist_node *i = h->first; i; i = i->next)
		last = i;
	if (last)
		hlist_add_behind_rcu(n, last);
	else
		hlist_add_head_rcu(n, h);
}

// An IPv6 reuseport socket goes last, so that IPv4 members are found first.
bool udp_add_at_tail(const struct sock *sk) { return sk->sk_reuseport && sk->sk_family == AF_INET6; }

u32 udp_ehash_secret;
void udp_ehash_secret_init() { get_random_bytes(&udp_ehash_secret, sizeof(udp_ehash_secret)); }

u32 udp4_ehash(const struct net *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport)
{
	DO_ONCE(udp_ehash_secret_init);
	u32 words[3] = {(u32)laddr, (u32)faddr, ((u32)lport << 16) | be16_to_cpu(fport)};
	return jhash2(words, 3, udp_ehash_secret + net_hash_mix(net));
}

int udp4_score_socket(struct sock *sk, struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
		      unsigned short hnum, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum || sk->sk_ipv6only)
		return -1;
	struct inet_sock *inet = inet_sk(sk);
	if (inet->inet_rcv_saddr != daddr)
		return -1;
	int score = sk->sk_family == AF_INET ? 2 : 1;
	if (inet->inet_daddr) {
		if (inet->inet_daddr != saddr)
			return -1;
		score += 4;
	}
	if (inet->inet_dport) {
		if (inet->inet_dport != sport)
			return -1;
		score += 4;
	}
	if (sk->sk_bound_dev_if) {
		if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
			return -1;
		score += 4;
	}
	if (READ_ONCE(sk->sk_incoming_cpu) == (int)raw_smp_processor_id())
		score++;
	return score;
}

struct sock *udp4_lookup_chain(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned int hnum,
			       int dif, int sdif, struct udp_hslot *hslot2, struct sk_buff *skb)
{
	struct sock *result = nullptr;
	int badness = 0;
	struct udp_sock *up;
	hlist_for_each_entry_rcu(up, &hslot2->head, udp_portaddr_node) {
		struct sock *sk = &up->inet.sk;
		int score = udp4_score_socket(sk, net, saddr, sport, daddr, (unsigned short)hnum, dif, sdif);
		if (score <= badness)
			continue;
		if (sk->sk_reuseport && sk->sk_state != TCP_ESTABLISHED) {
			u32 hash = udp4_ehash(net, daddr, (u16)hnum, saddr, sport);
			struct sock *chosen = reuseport_select_sock(sk, hash, skb, sizeof(struct udphdr));
			if (chosen && !reuseport_has_conns(sk, false))
				return chosen;
			result = chosen ? chosen : sk;
		} else {
			result = sk;
		}
		badness = score;
	}
	return result;
}

constinit unsigned long uhash_entries;

int set_uhash_entries(char *str)
{
	if (!str)
		return 0;
	unsigned long value;
	if (kstrtoul(str, 0, &value))
		return 0;
	// A hint below the minimum is raised to it.
	uhash_entries = value && value < UDP_HTABLE_SIZE_MIN ? UDP_HTABLE_SIZE_MIN : value;
	return 1;
}

} // namespace

__setup("uhash_entries=", set_uhash_entries);

extern "C" {

void udp_table_init(struct udp_table *table, const char *name)
{
	// One slot of each table per 2 MiB of memory without a hint; the second table sits
	// right behind the first.
	table->hash = (struct udp_hslot *)alloc_large_system_hash(name, 2 * sizeof(struct udp_hslot), uhash_entries,
								   21, 0, &table->log, &table->mask,
								   UDP_HTABLE_SIZE_MIN, 64 * 1024);
	table->hash2 = table->hash + (table->mask + 1);
	for (unsigned int i = 0; i <= table->mask; i++) {
		INIT_HLIST_HEAD(&table->hash[i].head);
		table->hash[i].count = 0;
		spin_lock_init(&table->hash[i].lock);
	}
	for (unsigned int i = 0; i <= table->mask; i++) {
		INIT_HLIST_HEAD(&table->hash2[i].head);
		table->hash2[i].count = 0;
		spin_lock_init(&table->hash2[i].lock);
	}
}

int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr)
{
	struct udp_table *udptable = (struct udp_table *)sk->sk_prot->h;
	struct net *net = sock_net(sk);
	struct udp_hslot *hslot, *hslot2;
	int error = 1;

	if (!snum) {
		int low, high;
		inet_get_local_port_range(net, &low, &high);
		unsigned int remaining = (unsigned int)(high - low) + 1;
		u32 rand = prandom_u32();
		unsigned short first = (unsigned short)(low + (u32)(((u64)rand * remaining) >> 32));
		// Ports of one chain differ by multiples of the table's size.
		unsigned short step = (unsigned short)((rand | 1) * (udptable->mask + 1));
		unsigned short last = (unsigned short)(first + udptable->mask + 1);
		unsigned long bitmap[PORTS_PER_CHAIN / BITS_PER_LONG];
		do {
			hslot = udp_hashslot(udptable, net, first);
			__builtin_memset(bitmap, 0, sizeof(bitmap));
			spin_lock_bh(&hslot->lock);
			udp_port_conflict_scan(net, snum, hslot, bitmap, sk, udptable->log);
			snum = first;
			do {
				if (low <= snum && snum <= high && !test_bit(snum >> udptable->log, bitmap) &&
				    !inet_is_local_reserved_port(net, snum))
					goto found;
				snum = (unsigned short)(snum + step);
			} while (snum != first);
			spin_unlock_bh(&hslot->lock);
			cond_resched();
		} while (++first != last);
		goto fail;
	} else {
		hslot = udp_hashslot(udptable, net, snum);
		spin_lock_bh(&hslot->lock);
		if (hslot->count > 10) {
			unsigned int slot2 = udp_sk(sk)->udp_portaddr_hash ^ snum;
			hslot2 = udp_hashslot2(udptable, slot2);
			if (hslot->count < hslot2->count)
				goto scan_primary_hash;
			int exist = udp_port_conflict_scan_addr(net, snum, hslot2, sk);
			if (!exist && (hash2_nulladdr & udptable->mask) != (slot2 & udptable->mask)) {
				hslot2 = udp_hashslot2(udptable, hash2_nulladdr);
				exist = udp_port_conflict_scan_addr(net, snum, hslot2, sk);
			}
			if (exist)
				goto fail_unlock;
			goto found;
		}
scan_primary_hash:
		if (udp_port_conflict_scan(net, snum, hslot, nullptr, sk, 0))
			goto fail_unlock;
	}
found:
	inet_sk(sk)->inet_num = snum;
	udp_sk(sk)->udp_port_hash = snum;
	udp_sk(sk)->udp_portaddr_hash ^= snum;
	if (!udp_sk_hashed(sk)) {
		if (sk->sk_reuseport && udp_reuseport_add_sock(sk, hslot)) {
			inet_sk(sk)->inet_num = 0;
			udp_sk(sk)->udp_port_hash = 0;
			udp_sk(sk)->udp_portaddr_hash ^= snum;
			goto fail_unlock;
		}
		sock_hold(sk);
		if (udp_add_at_tail(sk))
			hlist_add_tail_rcu_node(&sk->sk_node, &hslot->head);
		else
			hlist_add_head_rcu(&sk->sk_node, &hslot->head);
		hslot->count++;
		sock_prot_inuse_add(net, sk->sk_prot, 1);

		hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);
		spin_lock(&hslot2->lock);
		if (udp_add_at_tail(sk))
			hlist_add_tail_rcu_node(&udp_sk(sk)->udp_portaddr_node, &hslot2->head);
		else
			hlist_add_head_rcu(&udp_sk(sk)->udp_portaddr_node, &hslot2->head);
		hslot2->count++;
		spin_unlock(&hslot2->lock);
	}
	sock_set_flag(sk, SOCK_RCU_FREE);
	error = 0;
fail_unlock:
	spin_unlock_bh(&hslot->lock);
fail:
	return error;
}
EXPORT_SYMBOL(udp_lib_get_port);

int udp4_bind_port(struct sock *sk, unsigned short snum)
{
	unsigned int hash2_nulladdr = ipv4_portaddr_hash(sock_net(sk), cpu_to_be32(INADDR_ANY), snum);
	unsigned int hash2_partial = ipv4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, 0);
	udp_sk(sk)->udp_portaddr_hash = (u16)hash2_partial;
	return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

int udp_lib_hash(struct sock *)
{
	// Sockets are hashed by binding a port, never through this slot.
	BUG();
	return 0;
}
EXPORT_SYMBOL(udp_lib_hash);

void udp_lib_unhash(struct sock *sk)
{
	if (!udp_sk_hashed(sk))
		return;
	struct udp_table *udptable = (struct udp_table *)sk->sk_prot->h;
	struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), udp_sk(sk)->udp_port_hash);
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);
	spin_lock_bh(&hslot->lock);
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (udp_sk_hashed(sk)) {
		hlist_del_init_rcu(&sk->sk_node);
		__sock_put(sk);
		hslot->count--;
		inet_sk(sk)->inet_num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		spin_lock(&hslot2->lock);
		hlist_del_init_rcu(&udp_sk(sk)->udp_portaddr_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}
EXPORT_SYMBOL(udp_lib_unhash);

void udp_lib_rehash(struct sock *sk, u16 newhash)
{
	if (!udp_sk_hashed(sk))
		return;
	struct udp_table *udptable = (struct udp_table *)sk->sk_prot->h;
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);
	struct udp_hslot *nhslot2 = udp_hashslot2(udptable, newhash);
	udp_sk(sk)->udp_portaddr_hash = newhash;
	if (hslot2 == nhslot2 && !rcu_access_pointer(sk->sk_reuseport_cb))
		return;
	struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), udp_sk(sk)->udp_port_hash);
	spin_lock_bh(&hslot->lock);
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (hslot2 != nhslot2) {
		spin_lock(&hslot2->lock);
		hlist_del_init_rcu(&udp_sk(sk)->udp_portaddr_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);
		spin_lock(&nhslot2->lock);
		hlist_add_head_rcu(&udp_sk(sk)->udp_portaddr_node, &nhslot2->head);
		nhslot2->count++;
		spin_unlock(&nhslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}
EXPORT_SYMBOL(udp_lib_rehash);

void udp4_rehash_addr(struct sock *sk)
{
	u16 newhash = (u16)ipv4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, inet_sk(sk)->inet_num);
	udp_lib_rehash(sk, newhash);
}

struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
			       int sdif, struct udp_table *udptable, struct sk_buff *skb)
{
	unsigned short hnum = be16_to_cpu(dport);
	unsigned int hash2 = ipv4_portaddr_hash(net, daddr, hnum);
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, hash2);
	struct sock *result = udp4_lookup_chain(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
	if (!result) {
		hash2 = ipv4_portaddr_hash(net, cpu_to_be32(INADDR_ANY), hnum);
		hslot2 = udp_hashslot2(udptable, hash2);
		result = udp4_lookup_chain(net, saddr, sport, cpu_to_be32(INADDR_ANY), hnum, dif, sdif, hslot2, skb);
	}
	if (IS_ERR(result))
		return nullptr;
	return result;
}
EXPORT_SYMBOL_GPL(__udp4_lib_lookup);

struct sock *udp4_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct rtable *rt = skb_rtable(skb);
	int dif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
	return __udp4_lib_lookup(dev_net(skb->dev), iph->saddr, sport, iph->daddr, dport, dif, 0, &udp_table,
				 nullptr);
}
EXPORT_SYMBOL_GPL(udp4_lib_lookup_skb);

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif)
{
	struct sock *sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, &udp_table, nullptr);
	if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
		sk = nullptr;
	return sk;
}
EXPORT_SYMBOL_GPL(udp4_lib_lookup);

void udp_encap_enable(void)
{
	cpus_read_lock();
	static_branch_inc_cpuslocked(&udp_encap_needed_key);
	cpus_read_unlock();
}
EXPORT_SYMBOL(udp_encap_enable);

void udp_encap_disable(void) { static_branch_dec(&udp_encap_needed_key); }
EXPORT_SYMBOL(udp_encap_disable);

} // extern "C"
