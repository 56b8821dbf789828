// Initial sequence numbers, timestamp offsets and ephemeral-port offsets: SipHash of the
// connection's addresses and ports under two keys drawn once at first use and kept here only.
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/net_namespace.h>
#include <ombri/once.h>
#include <ombri/random.h>
#include <ombri/secure_seq.h>
#include <ombri/siphash.h>
#include <ombri/timekeeping.h>

namespace {

// Sequence numbers and port offsets share this key, while timestamp offsets use the other.
// Replacing either while running would change the results for tuples already in use.
siphash_key_t secure_seq_key;
siphash_key_t secure_ts_key;

void draw_key(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }
// Must run before secure_seq_key is read, so each function hashing under it calls this first.
void seq_key_init(void) { DO_ONCE(draw_key, &secure_seq_key); }
void ts_key_init(void) { DO_ONCE(draw_key, &secure_ts_key); }

// The clock term: one step every 64 ns, so numbers of reused tuples keep moving forward.
u32 seq_scale(u32 seq) { return seq + (u32)(ktime_get_real_ns() >> 6); }

// The seed of the port offset changes every 10 seconds.
u32 port_time_seed(void) { return (u32)(jiffies / (10 * HZ)); }

} // namespace

// The hash is fixed for a given tuple and the clock moves the result: one second later it is
// 1,000,000,000 / 64 = 15,625,000 higher, modulo 2^32.
u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	seq_key_init();
	// The ports fill separate halves of one word: raw values 0x1234 and 0x0050 give 0x12340050, so
	// swapping them changes the input.
	u32 hash = (u32)siphash_3u32((u32)saddr, (u32)daddr, (u32)sport << 16 | (u32)dport, &secure_seq_key);
	return seq_scale(hash);
}
EXPORT_SYMBOL_GPL(secure_tcp_seq);

u32 secure_tcpv6_seq(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport)
{
	const struct {
		__be32 saddr[4];
		__be32 daddr[4];
		__be16 sport;
		__be16 dport;
	} __attribute__((aligned(8))) combined = {
		{ saddr[0], saddr[1], saddr[2], saddr[3] }, { daddr[0], daddr[1], daddr[2], daddr[3] }, sport, dport
	};
	seq_key_init();
	// The fields end at 16 + 16 + 2 + 2 = 36 bytes, but alignment rounds the struct to 40. Hashing
	// stops after dport because the padding has no defined value and could give one tuple
	// different hashes.
	u32 hash = (u32)siphash(&combined, offsetof(decltype(combined), dport) + sizeof(__be16), &secure_seq_key);
	return seq_scale(hash);
}
EXPORT_SYMBOL(secure_tcpv6_seq);

// Ports are not hashed, so all connections from one address to another share an offset. Any sysctl
// value other than 1 gives 0.
u32 secure_tcp_ts_off(const struct net *net, __be32 saddr, __be32 daddr)
{
	if (net->ipv4.sysctl_tcp_timestamps != 1)
		return 0;
	ts_key_init();
	return (u32)siphash_1u64((u64)daddr << 32 | (u64)saddr, &secure_ts_key);
}
EXPORT_SYMBOL_GPL(secure_tcp_ts_off);

u32 secure_tcpv6_ts_off(const struct net *net, const __be32 *saddr, const __be32 *daddr)
{
	const struct {
		__be32 saddr[4];
		__be32 daddr[4];
	} __attribute__((aligned(8))) combined = { { saddr[0], saddr[1], saddr[2], saddr[3] },
						   { daddr[0], daddr[1], daddr[2], daddr[3] } };
	if (net->ipv4.sysctl_tcp_timestamps != 1)
		return 0;
	ts_key_init();
	// Two 16-byte addresses fill the struct exactly, so sizeof covers no padding here.
	return (u32)siphash(&combined, sizeof(combined), &secure_ts_key);
}
EXPORT_SYMBOL(secure_tcpv6_ts_off);

u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
	seq_key_init();
	// The seed takes the upper 32 bits and the port the lower 16, so they cannot overlap. At
	// jiffies = 25 * HZ the seed is 2, and the offset for these addresses and port holds until 30
	// * HZ.
	return siphash_2u64((u64)daddr << 32 | (u64)saddr, (u64)port_time_seed() << 32 | (u64)dport, &secure_seq_key);
}
EXPORT_SYMBOL_GPL(secure_ipv4_port_ephemeral);

u64 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
	const struct {
		__be32 saddr[4];
		__be32 daddr[4];
		u32 seed;
		__be16 dport;
	} __attribute__((aligned(8))) combined = { { saddr[0], saddr[1], saddr[2], saddr[3] },
						   { daddr[0], daddr[1], daddr[2], daddr[3] },
						   port_time_seed(),
						   dport };
	seq_key_init();
	// The hashed length is 32 + 4 + 2 = 38 of the struct's 40 bytes, again leaving out the tail
	// padding.
	return siphash(&combined, offsetof(decltype(combined), dport) + sizeof(__be16), &secure_seq_key);
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);
