/* A namespace's counter blocks: per-CPU arrays of 64-bit counters, bumped without atomics
 * (the receive path runs in softirq context, the output paths with preemption held off
 * around each bump) and summed over the CPUs when a proc file or netlink reads them. */
#ifndef OMBRI_SNMP_H
#define OMBRI_SNMP_H

#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/types.h>
#include <uapi/ombri/snmp.h>

struct ipstats_mib {
	u64 mibs[__IPSTATS_MIB_MAX];
};
struct icmp_mib {
	u64 mibs[__ICMP_MIB_MAX];
};
struct icmpmsg_mib {
	u64 mibs[ICMPMSG_MIB_MAX];
};
struct tcp_mib {
	u64 mibs[__TCP_MIB_MAX];
};
struct udp_mib {
	u64 mibs[__UDP_MIB_MAX];
};
struct ombri_mib {
	u64 mibs[__OMBRI_MIB_MAX];
};
static_assert(sizeof(struct ombri_mib) == 960, "120 extended counters");

/* The namespace's blocks. The message-type counters are one shared block of 4096 bytes
 * (bumped atomically), the others per CPU. */
struct netns_mib {
	struct ipstats_mib __percpu *ip_statistics;
	struct ombri_mib __percpu *net_statistics;
	struct tcp_mib __percpu *tcp_statistics;
	struct udp_mib __percpu *udp_statistics;
	struct udp_mib __percpu *udplite_statistics;
	struct icmp_mib __percpu *icmp_statistics;
	struct icmpmsg_mib *icmpmsg_statistics;
};
static_assert(sizeof(struct icmpmsg_mib) == 4096, "message-type block");

__BEGIN_DECLS
u64 snmp_get_cpu_field(void __percpu *mib, int cpu, int offt);
u64 snmp_fold_field(void __percpu *mib, int offt);
__END_DECLS

#define SNMP_ADD_STATS_BH(mib, field, val) (this_cpu_ptr(mib)->mibs[field] += (u64)(val))
#define SNMP_ADD_STATS(mib, field, val)                      \
	do {                                                 \
		preempt_disable();                           \
		this_cpu_ptr(mib)->mibs[field] += (u64)(val); \
		preempt_enable();                            \
	} while (0)

#define __IP_INC_STATS(net, field) SNMP_ADD_STATS_BH((net)->mib.ip_statistics, field, 1)
#define __IP_ADD_STATS(net, field, val) SNMP_ADD_STATS_BH((net)->mib.ip_statistics, field, val)
#define IP_INC_STATS(net, field) SNMP_ADD_STATS((net)->mib.ip_statistics, field, 1)
#define IP_ADD_STATS(net, field, val) SNMP_ADD_STATS((net)->mib.ip_statistics, field, val)
/* A packet and its bytes, for the two pairs whose octet counter follows the packet
 * counter: INPKTS/INOCTETS and OUTPKTS/OUTOCTETS. */
#define __IP_UPD_PO_STATS(net, field, val)                                   \
	do {                                                                 \
		SNMP_ADD_STATS_BH((net)->mib.ip_statistics, field, 1);       \
		SNMP_ADD_STATS_BH((net)->mib.ip_statistics, field + 1, val); \
	} while (0)
#define IP_UPD_PO_STATS(net, field, val)                                   \
	do {                                                               \
		SNMP_ADD_STATS((net)->mib.ip_statistics, field, 1);        \
		SNMP_ADD_STATS((net)->mib.ip_statistics, field + 1, val);  \
	} while (0)
#define __NET_INC_STATS(net, field) SNMP_ADD_STATS_BH((net)->mib.net_statistics, field, 1)
#define NET_INC_STATS(net, field) SNMP_ADD_STATS((net)->mib.net_statistics, field, 1)

#endif
