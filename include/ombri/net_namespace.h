/* Network namespaces: one isolated instance of the network stack each, and the registry of
 * per-namespace operations through which protocols and drivers attach their own state to
 * every namespace, present and future. */
#ifndef OMBRI_NET_NAMESPACE_H
#define OMBRI_NET_NAMESPACE_H

#include <ombri/netns_ipv4.h>
#include <ombri/netns_unix.h>
#include <ombri/snmp.h>
#include <ombri/atomic.h>
#include <ombri/idr.h>
#include <ombri/list.h>
#include <ombri/llist.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>
#include <ombri/sysctl.h>
#include <ombri/types.h>
#include <ombri/utsname.h>
#include <ombri/workqueue.h>

struct ctl_table_header;
struct proc_dir_entry;
struct user_namespace;
struct ucounts;
struct task_struct;
struct sock;
struct uevent_sock;

/* The core values every namespace keeps for itself. */
struct prot_inuse;
struct netns_core {
	struct ctl_table_header *sysctl_hdr;
	int sysctl_somaxconn;
	struct prot_inuse *prot_inuse; /* per-CPU: socks in use, per protocol and in all */
	atomic64_t cookie_gen;         /* the last socket cookie handed out here */
};

/* The header takes the first three pointer-sized words, so slot numbers start at 3. */
#define MIN_PERNET_OPS_ID 3
#define INITIAL_NET_GEN_PTRS 13

struct net_generic {
	union {
		struct {
			unsigned int len;
			struct rcu_head rcu;
		} s;
		void *ptr[0];
	};
};
static_assert(sizeof(struct net_generic) == 3 * sizeof(void *), "slots start after three header words");

struct key_tag;

struct bpf_prog;

struct net {
	refcount_t passive; /* the record's memory */
	refcount_t count;   /* the namespace's life: devices and sockets usable */
	spinlock_t rules_mod_lock;
	u32 dev_unreg_count;
	unsigned int dev_base_seq;
	int ifindex;
	spinlock_t nsid_lock;
	atomic_t fnhe_genid;
	struct list_head list;      /* on net_namespace_list */
	struct list_head dev_base_head;    /* devices, in order of registration */
	struct hlist_head *dev_name_head;  /* 256 buckets by name */
	struct hlist_head *dev_index_head; /* 256 buckets by index */
	struct net_device *loopback_dev;   /* "lo", made first in every namespace */
	struct list_head exit_list; /* the batch being torn down */
	struct llist_node cleanup_list;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
	struct ctl_table_set sysctls;
	u32 hash_mix;
	struct netns_core core;
	struct netns_unix unx;
	struct netns_ipv4 ipv4;
	struct netns_mib mib;
	struct net_generic *gen; /* replaced wholesale under RCU */
	struct idr netns_ids;    /* id -> peer namespace, under nsid_lock */
	struct sock *rtnl;       /* the routing protocol's kernel socket */
	struct sock *genl_sock;  /* the generic protocol's kernel socket */
	struct sock *diag_nlsk;  /* the socket-diagnostics kernel socket */
	struct uevent_sock *uevent_sock; /* the uevent protocol's kernel socket */
	struct key_tag *key_domain; /* keys of network-domain types made here */
	struct list_head fib_notifier_ops; /* families' FIB notifier operations, RCU */
	struct list_head rules_ops;         /* policy-rule families, under rules_mod_lock */
	struct bpf_prog *flow_dissector_prog; /* RCU; the namespace's dissector program */
};

/* One module's per-namespace set-up and tear-down. */
struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*pre_exit)(struct net *net);
	void (*exit)(struct net *net);
	void (*exit_batch)(struct list_head *net_exit_list);
	unsigned int *id;
	size_t size;
};

__BEGIN_DECLS
extern struct net init_net;
extern struct list_head net_namespace_list;
extern struct rw_semaphore net_rwsem;
extern struct rw_semaphore pernet_ops_rwsem;
extern struct list_head pernet_ops_list;
extern unsigned int net_generic_slots;
extern struct kmem_cache *net_cachep;
extern struct workqueue_struct *netns_cleanup_wq;
/* The tear-down of every namespace dropped since its last run, queued on netns_cleanup_wq. */
extern struct work_struct net_cleanup_batch_work;
extern const struct proc_ns_operations netns_operations;

int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
struct net *get_net_ns(struct ns_common *ns);
struct net *get_net_ns_by_fd(int fd);
struct net *get_net_ns_by_pid(pid_t pid);
void net_ns_get_ownership(const struct net *net, kuid_t *uid, kgid_t *gid);
void net_ns_barrier(void);
void __put_net(struct net *net);
void net_drop_ns(struct net *net);

/* Start-up: the pure-level step that makes the cache, the "netns" queue and init_net. */
int net_namespace_core_init(void);
int net_defaults_setup(void);
__END_DECLS

static inline struct net *get_net(struct net *net)
{
	refcount_inc(&net->count);
	return net;
}

static inline void put_net(struct net *net)
{
	if (refcount_dec_and_test(&net->count))
		__put_net(net);
}

/* A reference on a namespace found through an RCU list, or NULL if it is already dying. */
static inline struct net *maybe_get_net(struct net *net)
{
	if (!refcount_inc_not_zero(&net->count))
		net = nullptr;
	return net;
}

static inline int check_net(const struct net *net) { return refcount_read(&net->count) != 0; }
static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }

static inline void *net_generic(const struct net *net, unsigned int id)
{
	rcu_read_lock();
	struct net_generic *ng = rcu_dereference(net->gen);
	void *ptr = ng->ptr[id];
	rcu_read_unlock();
	return ptr;
}

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)

#endif
