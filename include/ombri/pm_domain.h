/* Generic power domains: hardware that powers a group of devices together, linked into a
 * tree (a child needs its parents on), acting as its members' PM domain, with governors that
 * turn latency constraints into power decisions and device-tree providers that attach
 * devices named in "power-domains". */
#ifndef OMBRI_PM_DOMAIN_H
#define OMBRI_PM_DOMAIN_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/pm.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

/* Domain flags. */
#define GENPD_FLAG_PM_CLK (1U << 0)
#define GENPD_FLAG_IRQ_SAFE (1U << 1)
#define GENPD_FLAG_ALWAYS_ON (1U << 2)
#define GENPD_FLAG_ACTIVE_WAKEUP (1U << 3)
#define GENPD_FLAG_CPU_DOMAIN (1U << 4)
#define GENPD_FLAG_RPM_ALWAYS_ON (1U << 5)

enum gpd_status {
	GPD_STATE_ACTIVE = 0,
	GPD_STATE_POWER_OFF,
};

struct dev_power_governor {
	bool (*power_down_ok)(struct dev_pm_domain *domain);
	bool (*suspend_ok)(struct device *dev);
};

struct gpd_dev_ops {
	int (*start)(struct device *dev);
	int (*stop)(struct device *dev);
};

struct genpd_power_state {
	s64 power_off_latency_ns;
	s64 power_on_latency_ns;
	s64 residency_ns;
	struct fwnode_handle *fwnode;
	ktime_t idle_time;
	void *data;
};

struct generic_pm_domain;
struct opp_table;
struct dev_pm_opp;

struct genpd_lock_ops {
	void (*lock)(struct generic_pm_domain *genpd);
	void (*lock_at_depth)(struct generic_pm_domain *genpd, int depth);
	int (*lock_intr)(struct generic_pm_domain *genpd);
	void (*unlock)(struct generic_pm_domain *genpd);
};

struct generic_pm_domain {
	struct device dev;
	struct dev_pm_domain domain;
	struct list_head gpd_list_node;
	struct list_head master_links;
	struct list_head slave_links;
	struct list_head dev_list;
	struct dev_power_governor *gov;
	struct work_struct power_off_work;
	struct fwnode_handle *provider;
	bool has_provider;
	const char *name;
	atomic_t sd_count;
	enum gpd_status status;
	unsigned int device_count;
	unsigned int suspended_count;
	unsigned int prepared_count;
	unsigned int performance_state;
	struct cpumask cpus;
	int (*power_off)(struct generic_pm_domain *domain);
	int (*power_on)(struct generic_pm_domain *domain);
	struct opp_table *opp_table;
	unsigned int (*opp_to_performance_state)(struct generic_pm_domain *genpd, struct dev_pm_opp *opp);
	int (*set_performance_state)(struct generic_pm_domain *genpd, unsigned int state);
	struct gpd_dev_ops dev_ops;
	s64 max_off_time_ns;
	bool max_off_time_changed;
	bool cached_power_down_ok;
	unsigned int cached_power_down_state_idx;
	int (*attach_dev)(struct generic_pm_domain *domain, struct device *dev);
	void (*detach_dev)(struct generic_pm_domain *domain, struct device *dev);
	unsigned int flags;
	struct genpd_power_state *states;
	void (*free_states)(struct genpd_power_state *states, unsigned int state_count);
	unsigned int state_count;
	unsigned int state_idx;
	ktime_t on_time;
	ktime_t accounting_time;
	const struct genpd_lock_ops *lock_ops;
	union {
		struct mutex mlock;
		struct {
			spinlock_t slock;
			unsigned long lock_flags;
		};
	};
};

static inline struct generic_pm_domain *pd_to_genpd(struct dev_pm_domain *pd)
{
	return container_of(pd, struct generic_pm_domain, domain);
}

struct gpd_link {
	struct generic_pm_domain *master;
	struct list_head master_node;
	struct generic_pm_domain *slave;
	struct list_head slave_node;
	unsigned int performance_state;
	unsigned int prev_performance_state;
};

struct gpd_timing_data {
	s64 suspend_latency_ns;
	s64 resume_latency_ns;
	s64 effective_constraint_ns;
	bool constraint_changed;
	bool cached_suspend_ok;
};

struct pm_domain_data {
	struct list_head list_node;
	struct device *dev;
};

struct generic_pm_domain_data {
	struct pm_domain_data base;
	struct gpd_timing_data td;
	struct notifier_block nb;
	int cpu;
	unsigned int performance_state;
	void *data;
};

static inline struct generic_pm_domain_data *to_gpd_data(struct pm_domain_data *pdd)
{
	return container_of(pdd, struct generic_pm_domain_data, base);
}

static inline struct generic_pm_domain_data *dev_gpd_data(struct device *dev)
{
	return to_gpd_data(static_cast<struct pm_domain_data *>(dev->power.subsys_data->domain_data));
}

/* An indexed provider's domains; a null xlate is the default one-cell translation. */
typedef struct generic_pm_domain *(*genpd_xlate_t)(struct of_phandle_args *args, void *data);

struct genpd_onecell_data {
	struct generic_pm_domain **domains;
	unsigned int num_domains;
	genpd_xlate_t xlate;
};

__BEGIN_DECLS
extern struct dev_power_governor simple_qos_governor;
extern struct dev_power_governor pm_domain_always_on_gov;
extern struct dev_power_governor pm_domain_cpu_gov;

extern struct list_head genpd_domain_list;
extern struct mutex genpd_domain_list_lock;
/* The bus of the virtual devices of consumers with several domains. */
extern struct bus_type genpd_virt_bus;
/* "pd_ignore_unused": unused domains are left on at the end of start-up. */
extern bool genpd_keep_unused;

int pm_genpd_init(struct generic_pm_domain *genpd, struct dev_power_governor *gov, bool is_off);
int pm_genpd_remove(struct generic_pm_domain *genpd);
int pm_genpd_add_device(struct generic_pm_domain *genpd, struct device *dev);
int pm_genpd_remove_device(struct device *dev);
int pm_genpd_add_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain);
int pm_genpd_remove_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain);
int dev_pm_genpd_set_performance_state(struct device *dev, unsigned int state);
void pm_genpd_syscore_poweroff(struct device *dev);
void pm_genpd_syscore_poweron(struct device *dev);

/* The unlocked forms: the caller holds genpd_domain_list_lock. */
int genpd_member_add(struct generic_pm_domain *genpd, struct device *dev, struct device *base_dev);
int genpd_member_remove(struct generic_pm_domain *genpd, struct device *dev);
int genpd_child_link_add(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain);
int genpd_remove(struct generic_pm_domain *genpd);
/* The caller holds the domain's lock. */
int genpd_domain_on(struct generic_pm_domain *genpd, unsigned int depth);
void genpd_off_work_queue(struct generic_pm_domain *genpd);
/* Whether genpd is a registered domain (not an error pointer or null). */
bool genpd_is_registered(const struct generic_pm_domain *genpd);
/* The domain of a device whose PM domain is a generic one, else null. */
struct generic_pm_domain *dev_to_genpd_safe(struct device *dev);

/* The members' callbacks the domain installs. */
int genpd_member_prepare(struct device *dev);
void genpd_member_complete(struct device *dev);
int genpd_member_suspend_noirq(struct device *dev);
int genpd_member_resume_noirq(struct device *dev);
int genpd_member_freeze_noirq(struct device *dev);
int genpd_member_thaw_noirq(struct device *dev);
int genpd_member_poweroff_noirq(struct device *dev);
int genpd_member_restore_noirq(struct device *dev);
int genpd_member_runtime_suspend(struct device *dev);
int genpd_member_runtime_resume(struct device *dev);

/* Device-tree providers and attachment. */
int of_genpd_add_provider_simple(struct device_node *np, struct generic_pm_domain *genpd);
int of_genpd_add_provider_onecell(struct device_node *np, struct genpd_onecell_data *data);
void of_genpd_del_provider(struct device_node *np);
struct generic_pm_domain *genpd_xlate_onecell(struct of_phandle_args *genpdspec, void *data);
int of_genpd_add_device(struct of_phandle_args *args, struct device *dev);
int of_genpd_add_subdomain(struct of_phandle_args *parent_spec, struct of_phandle_args *subdomain_spec);
struct generic_pm_domain *of_genpd_remove_last(struct device_node *np);
int of_genpd_parse_idle_states(struct device_node *dn, struct genpd_power_state **states, int *n);
unsigned int pm_genpd_opp_to_performance_state(struct device *genpd_dev, struct dev_pm_opp *opp);

/* 1: attached to the domain its node names; 0: it names none or several; a negative error. */
int genpd_dev_pm_attach(struct device *dev);
struct device *genpd_dev_pm_attach_by_id(struct device *dev, unsigned int index);
struct device *genpd_dev_pm_attach_by_name(struct device *dev, const char *name);

/* Start-up: the "genpd" bus (core level) and powering off unused domains (late level). */
int genpd_bus_start(void);
int genpd_unused_off(void);
__END_DECLS

#endif
