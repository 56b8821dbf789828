/* Scheduling domains: each CPU's chain of domains from its cluster upward, each divided into
 * groups, which the fair class's balancer walks; and the calls that rebuild them when CPUs or
 * CPU-set partitions change (kernel/sched/topology.cpp). */
#ifndef OMBRI_SCHED_TOPOLOGY_H
#define OMBRI_SCHED_TOPOLOGY_H

#include <ombri/cpumask.h>
#include <ombri/rcupdate.h>
#include <ombri/types.h>

/* Domain flags. */
#define SD_LOAD_BALANCE 0x0001
#define SD_BALANCE_NEWIDLE 0x0002
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010
#define SD_WAKE_AFFINE 0x0020
#define SD_ASYM_CPUCAPACITY 0x0040
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_POWERDOMAIN 0x0100
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000
#define SD_NUMA 0x4000
/* What a topology level may add to the defaults. */
#define SD_TOPOLOGY_FLAGS (SD_SHARE_CPUCAPACITY | SD_SHARE_POWERDOMAIN | SD_SHARE_PKG_RESOURCES | SD_ASYM_PACKING | SD_NUMA)

/* Idle types of a balance run, the index of the per-domain statistics. */
enum cpu_idle_type {
	CPU_IDLE = 0,
	CPU_NOT_IDLE = 1,
	CPU_NEWLY_IDLE = 2,
	CPU_MAX_IDLE_TYPES = 3,
};

/* One per domain level and first CPU of the span, shared by the domains of that span. */
struct sched_domain_shared {
	int ref;
	int nr_busy_cpus;
	int has_idle_cores;
	u8 overutilized;
};

/* Shared by the groups of one balance CPU. */
struct sched_group_capacity {
	int ref;
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance;
	int id;
	struct cpumask balance_mask;
};

/* The groups of one domain form a ring. */
struct sched_group {
	struct sched_group *next;
	int ref;
	unsigned int group_weight;
	struct sched_group_capacity *capacity_rec;
	int asym_prefer_cpu;
	struct cpumask span;
};

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost;
	unsigned long next_decay_max_lb_cost;
	u64 avg_scan_cost;
	/* Balance statistics, by idle type. */
	unsigned int lb_count[CPU_MAX_IDLE_TYPES];
	unsigned int lb_failed[CPU_MAX_IDLE_TYPES];
	unsigned int lb_balanced[CPU_MAX_IDLE_TYPES];
	unsigned int lb_imbalance[CPU_MAX_IDLE_TYPES];
	unsigned int lb_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_hot_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyg[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyq[CPU_MAX_IDLE_TYPES];
	unsigned int alb_count;
	unsigned int alb_failed;
	unsigned int alb_pushed;
	unsigned int sbe_count;
	unsigned int sbe_balanced;
	unsigned int sbe_pushed;
	unsigned int sbf_count;
	unsigned int sbf_balanced;
	unsigned int sbf_pushed;
	unsigned int ttwu_wake_remote;
	unsigned int ttwu_move_affine;
	unsigned int ttwu_move_balance;
	const char *name;
	union {
		void *private_;
		struct rcu_head rcu;
	};
	struct sched_domain_shared *shared;
	unsigned int span_weight;
	u64 reserved[2];
	struct cpumask span;
};

/* Per-CPU records of one topology level while domains are built. */
struct sd_data {
	struct sched_domain *sd[NR_CPUS];
	struct sched_domain_shared *sds[NR_CPUS];
	struct sched_group *sg[NR_CPUS];
	struct sched_group_capacity *sgc[NR_CPUS];
};

struct sched_domain_topology_level {
	const struct cpumask *(*mask)(int cpu);
	int (*sd_flags)(void);
	int flags;
	int numa_level;
	struct sd_data *data;
	const char *name;
};
#define SDTL_OVERLAP 0x01

struct sched_domain_attr {
	int relax_domain_level;
};

__BEGIN_DECLS
extern struct sched_domain_topology_level *sched_domain_topology;
extern int sched_debug_enabled;
extern int default_relax_domain_level;
extern int sched_domain_level_max;
extern unsigned int sysctl_sched_energy_aware;

int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
int sched_init_domains(const struct cpumask *cpu_map);
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
void partition_sched_domains_locked(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
/* The CPU-set controller's rebuild of every partition (its own or, without it, the default). */
void rebuild_sched_domains(void);
/* Boot options "relax_domain_level=" and "sched_debug". */
int setup_relax_domain_level(char *str);
int sched_debug_setup(char *str);
__END_DECLS

#endif
