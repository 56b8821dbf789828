/* The socket and device core's tunables shown under net/core, and the services its handlers
 * reach: the receive flow table, the per-CPU flow-limit records and the default queueing
 * discipline. */
#ifndef OMBRI_NET_CORE_H
#define OMBRI_NET_CORE_H

#include <ombri/jump_label.h>
#include <ombri/ratelimit.h>
#include <ombri/sysctl.h>
#include <ombri/types.h>

#define NETDEV_RSS_KEY_LEN 52
#define MAX_SKB_FRAGS 17
#define SOCK_MIN_SNDBUF 4608
#define SOCK_MIN_RCVBUF 2304
/* A flow-table entry that names no CPU. */
#define RPS_NO_CPU 0xffff
#define RPS_SOCK_FLOW_MAX (1U << 29)
#define FLOW_LIMIT_HISTORY 128

struct rps_sock_flow_table {
	u32 mask;
	u32 ents[];
};
static_assert(sizeof(struct rps_sock_flow_table) == 4, "a header word, then 4 bytes per entry");

struct sd_flow_limit {
	u64 count;
	unsigned int num_buckets;
	unsigned int history_head;
	u16 history[FLOW_LIMIT_HISTORY];
	u8 buckets[];
};
static_assert(sizeof(struct sd_flow_limit) == 272, "272 bytes before the buckets");

__BEGIN_DECLS
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default;
extern int weight_p, dev_weight_rx_bias, dev_weight_tx_bias, dev_rx_weight, dev_tx_weight;
extern int netdev_max_backlog, netdev_tstamp_prequeue, netdev_budget;
extern unsigned int netdev_budget_usecs;
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
extern int sysctl_optmem_max, sysctl_tstamp_allow_data;
extern unsigned int sysctl_net_busy_poll, sysctl_net_busy_read;
extern int net_msg_warn, sysctl_max_skb_frags;
extern int sysctl_fb_tunnels_only_for_init_net, sysctl_devconf_inherit_init_net;
extern int gro_normal_batch;
extern unsigned int netdev_flow_limit_table_len;
extern struct static_key_false net_high_order_alloc_disable_key;
extern struct static_key_false rps_needed, rfs_needed;
extern struct rps_sock_flow_table *rps_sock_flow_table; /* RCU */
extern u32 rps_cpu_mask;

/* weight x bias, saturated at the int range: the derived device weights. */
int dev_weight_product(int weight, int bias);

/* The state of net_ratelimit: "message_cost" is its interval, "message_burst" its burst. */
extern struct ratelimit_state net_ratelimit_state;
int net_ratelimit(void);

/* Where CPU cpu's flow-limit record hangs (RCU); NULL while it has none. */
struct sd_flow_limit **sd_flow_limit_slot(int cpu);

/* The queueing discipline new devices get, by name. */
void qdisc_get_default(char *name, size_t len);
int qdisc_set_default(const char *name);

/* The rows of net/core that every namespace shares (shown in the initial one). */
extern struct ctl_table net_core_table[];
int sysctl_core_setup(void);
__END_DECLS

#endif
