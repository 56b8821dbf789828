/* Statistics of queueing objects as netlink attributes: the TCA_STATS nest (and the flat
 * tc_stats of old programs), written between a start and a finish that hold the caller's
 * lock; and the rate estimators whose averages they report. */
#ifndef OMBRI_GEN_STATS_H
#define OMBRI_GEN_STATS_H

#include <ombri/nlmsg.h>
#include <ombri/seqlock.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <uapi/ombri/gen_stats.h>

struct gnet_stats_basic_packed {
	__u64 bytes;
	__u32 packets;
} __attribute__((packed));

struct gnet_stats_basic_cpu {
	struct gnet_stats_basic_packed bstats;
	seqcount_t syncp;
};

struct gnet_dump {
	spinlock_t *lock;
	struct sk_buff *skb;
	struct nlattr *tail;
	int compat_tc_stats;
	int compat_xstats;
	int padattr;
	void *xstats;
	int xstats_len;
	struct tc_stats tc_stats;
};

/* An estimator, published through the caller's pointer and freed after a grace period. */
struct net_rate_estimator {
	struct gnet_stats_basic_packed *bstats;
	spinlock_t *stats_lock;
	seqcount_t *running;
	struct gnet_stats_basic_cpu *cpu_bstats; /* per-CPU, or none */
	u8 ewma_log;
	u8 intvl_log; /* the period is (HZ / 4) << intvl_log ticks */
	seqcount_t seq;
	u32 last_packets;
	u64 last_bytes;
	u64 avg_bps; /* 1/256 byte per second */
	u64 avg_pps;
	unsigned long next_jiffies;
	struct timer_list timer;
	struct rcu_head rcu;
};

__BEGIN_DECLS
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr);
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
				 spinlock_t *lock, struct gnet_dump *d, int padattr);
void __gnet_stats_copy_basic(const seqcount_t *running, struct gnet_stats_basic_packed *bstats,
			     struct gnet_stats_basic_cpu *cpu, struct gnet_stats_basic_packed *b);
int gnet_stats_copy_basic(const seqcount_t *running, struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu,
			  struct gnet_stats_basic_packed *b);
int gnet_stats_copy_basic_hw(const seqcount_t *running, struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu,
			     struct gnet_stats_basic_packed *b);
int gnet_stats_copy_rate_est(struct gnet_dump *d, struct net_rate_estimator **ptr);
void __gnet_stats_copy_queue(struct gnet_stats_queue *qstats, const struct gnet_stats_queue *cpu,
			     const struct gnet_stats_queue *q, __u32 qlen);
int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *cpu_q, struct gnet_stats_queue *q,
			  __u32 qlen);
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
		      struct net_rate_estimator **rate_est, spinlock_t *lock, seqcount_t *running,
		      struct nlattr *opt);
int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
			  struct net_rate_estimator **rate_est, spinlock_t *lock, seqcount_t *running,
			  struct nlattr *opt);
void gen_kill_estimator(struct net_rate_estimator **rate_est);
bool gen_estimator_active(struct net_rate_estimator **rate_est);
bool gen_estimator_read(struct net_rate_estimator **rate_est, struct gnet_stats_rate_est64 *sample);
__END_DECLS

#endif
