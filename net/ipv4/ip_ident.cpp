// IPv4 identifiers. Connected sockets number their packets themselves; every other packet
// draws from a table of hashed counters, one bucket per (destination, source, protocol)
// hash. A bucket left idle jumps by a random amount below its idle time, so the values a
// host sees say nothing of the traffic to other hosts; a busy bucket counts segments.
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/jiffies.h>
#include <ombri/inet_sock.h>
#include <ombri/ip.h>
#include <ombri/mm.h>
#include <ombri/net_namespace.h>
#include <ombri/page_alloc.h>
#include <ombri/prandom.h>
#include <ombri/random.h>
#include <ombri/siphash.h>
#include <ombri/sock.h>

namespace {
atomic_t *ip_ident_counters;
u32 *ip_ident_stamps;
unsigned int ip_ident_mask;
} // namespace

extern "C" {

// One bucket per 64 KiB of RAM (counted in whole MiB), a power of two from 2048 to 262144.
unsigned long ip_idents_entries(unsigned long ram_pages)
{
	unsigned long pages = (ram_pages + (1UL << 20) / PAGE_SIZE - 1) & ~((1UL << 20) / PAGE_SIZE - 1);
	unsigned long n = (pages * PAGE_SIZE) >> 16;
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	if (p < 2048)
		p = 2048;
	if (p > 262144)
		p = 262144;
	return p;
}

int ip_idents_init(void)
{
	unsigned long entries = ip_idents_entries(totalram_pages());
	void *table = alloc_large_system_hash("IP idents", sizeof(atomic_t) + sizeof(u32), entries, 16, HASH_ZERO,
					      nullptr, &ip_ident_mask, 2048, 256 * 1024);
	ip_ident_counters = (atomic_t *)table;
	get_random_bytes(ip_ident_counters, (int)((ip_ident_mask + 1) * sizeof(atomic_t)));
	ip_ident_stamps = (u32 *)(ip_ident_counters + ip_ident_mask + 1);
	return 0;
}

u32 ip_idents_reserve(u32 hash, int segs)
{
	u32 bucket = hash & ip_ident_mask;
	u32 *p_stamp = ip_ident_stamps + bucket;
	atomic_t *p_id = ip_ident_counters + bucket;
	u32 old = READ_ONCE(*p_stamp);
	u32 now = (u32)jiffies;
	u32 delta = 0;
	// One CPU applies each idle jump: the one whose exchange of the stamp wins.
	if (old != now && cmpxchg(p_stamp, old, now) == old)
		delta = prandom_u32_max(now - old);
	return (u32)atomic_add_return((int)(segs + delta), p_id) - (u32)segs;
}

void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	siphash_key_t *key = &net->ipv4.ip_id_key;
	// Drawn on first use; a race draws twice and one draw stays.
	if (!READ_ONCE(key->key[0]) && !READ_ONCE(key->key[1]))
		get_random_bytes(key, sizeof(*key));
	u32 hash = (u32)siphash_3u32((u32)iph->daddr, (u32)iph->saddr, iph->protocol, key);
	iph->id = cpu_to_be16((u16)ip_idents_reserve(hash, segs));
}

void ip_select_ident_segs(struct net *net, struct sk_buff *skb, struct sock *sk, int segs)
{
	struct iphdr *iph = ip_hdr(skb);
	// A connected inet socket numbers its own packets.
	if (sk && sk->sk_daddr) {
		struct inet_sock *inet = inet_sk(sk);
		iph->id = cpu_to_be16(inet->inet_id);
		inet->inet_id = (u16)(inet->inet_id + segs);
		return;
	}
	if ((iph->frag_off & cpu_to_be16(IP_DF)) && !skb->ignore_df)
		iph->id = 0;
	else
		__ip_select_ident(net, iph, segs);
}

} // extern "C"
