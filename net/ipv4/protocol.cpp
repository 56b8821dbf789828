// The IPv4 protocol and offload tables. Registration is one compare-and-swap on the slot;
// removal swaps the slot back to empty and then waits out every receive run in progress,
// so that the caller may free the handler as soon as it returns.
#include <ombri/atomic.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/inet_init.h>
#include <ombri/protocol.h>
#include <ombri/udp.h>
#include <ombri/errno.h>

struct net_protocol *inet_protos[MAX_INET_PROTOS];
const struct net_offload *inet_offloads[MAX_INET_PROTOS];

namespace {
// The tree's cmpxchg: fully ordered, with the trailing barrier a bare exchange lacks on arm64.
template <typename T> bool slot_swap(T **slot, const T *from, const T *to)
{
	T *expected = const_cast<T *>(from);
	return cmpxchg(slot, expected, const_cast<T *>(to)) == expected;
}
template <typename T> bool slot_swap(const T **slot, const T *from, const T *to)
{
	return cmpxchg(slot, from, to) == from;
}
} // namespace

int inet_add_protocol(const struct net_protocol *prot, unsigned char num)
{
	if (!prot->netns_ok) {
		pr_err("Protocol %u is not namespace aware, cannot register.\n", num);
		return -EINVAL;
	}
	return slot_swap(&inet_protos[num], (const struct net_protocol *)nullptr, prot) ? 0 : -1;
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char num)
{
	bool held = slot_swap(&inet_protos[num], prot, (const struct net_protocol *)nullptr);
	synchronize_net();
	return held ? 0 : -1;
}

int inet_add_offload(const struct net_offload *prot, unsigned char num)
{
	return slot_swap(&inet_offloads[num], (const struct net_offload *)nullptr, prot) ? 0 : -1;
}

int inet_del_offload(const struct net_offload *prot, unsigned char num)
{
	bool held = slot_swap(&inet_offloads[num], prot, (const struct net_offload *)nullptr);
	synchronize_net();
	return held ? 0 : -1;
}

// The offloads' start-up, ahead of inet_init. The UDP (17), TCP (6) and IP-in-IP (4)
// offloads and the IPv4 packet offload of the device layer take their places here as their
// protocols land; a failure to add one is logged and start-up goes on.
int ipv4_offload_init(void)
{
	if (udpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
	return 0;
}
