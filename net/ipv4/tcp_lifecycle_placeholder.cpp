// PLACEHOLDER for what the TCP engine needs of the socket life cycle until "TCP over IPv4"
// lands (it moves these into tcp.cpp and deletes this file): the global memory-pressure
// flag with the protocol's two hooks, the orphan and allocated-socket counts, and the
// orphan and memory check, each as the life cycle has them.
#define pr_fmt(fmt) "TCP: " fmt

#include <ombri/export.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/percpu_counter.h>
#include <ombri/printk.h>
#include <ombri/snmp.h>
#include <ombri/tcp.h>

#include "sysctl_net_ipv4.h"

extern "C" {

// 0, or the jiffies when pressure began (a start at 0 is stored as all ones).
unsigned long tcp_memory_pressure;
struct percpu_counter tcp_orphan_count;
struct percpu_counter tcp_sockets_allocated;

void tcp_enter_memory_pressure(struct sock *sk)
{
	if (READ_ONCE(tcp_memory_pressure))
		return;
	unsigned long val = jiffies;
	if (!val)
		val--;
	if (!cmpxchg(&tcp_memory_pressure, 0UL, val))
		NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPMEMORYPRESSURES);
}
EXPORT_SYMBOL_GPL(tcp_enter_memory_pressure);

void tcp_leave_memory_pressure(struct sock *sk)
{
	if (!READ_ONCE(tcp_memory_pressure))
		return;
	unsigned long val = xchg(&tcp_memory_pressure, 0UL);
	if (val)
		SNMP_ADD_STATS(sock_net(sk)->mib.net_statistics, OMBRI_MIB_TCPMEMORYPRESSURESCHRONO,
			       jiffies_to_msecs(jiffies - val));
}
EXPORT_SYMBOL_GPL(tcp_leave_memory_pressure);

bool tcp_under_memory_pressure(const struct sock *sk) { return READ_ONCE(tcp_memory_pressure) != 0; }

// The approximate count first; the exact sum only near the limit.
static bool tcp_too_many_orphans(int shift)
{
	s64 orphans = percpu_counter_read_positive(&tcp_orphan_count);
	if ((orphans << shift) > sysctl_tcp_max_orphans) {
		orphans = percpu_counter_sum_positive(&tcp_orphan_count);
		if ((orphans << shift) > sysctl_tcp_max_orphans)
			return true;
	}
	return false;
}

static bool tcp_out_of_memory(const struct sock *sk)
{
	return sk->sk_wmem_queued > SOCK_MIN_SNDBUF && sk_memory_allocated(sk) > sysctl_tcp_mem[2];
}

bool tcp_check_oom(struct sock *sk, int shift)
{
	bool too_many_orphans = tcp_too_many_orphans(shift);
	bool out_of_socket_memory = tcp_out_of_memory(sk);
	if (too_many_orphans && net_ratelimit())
		pr_info("too many orphaned sockets\n");
	if (out_of_socket_memory && net_ratelimit())
		pr_info("out of memory -- consider tuning tcp_mem\n");
	return too_many_orphans || out_of_socket_memory;
}

} // extern "C"
