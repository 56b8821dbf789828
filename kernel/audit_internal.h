/* What the audit record core, the rule lists and the system-call context share. */
#ifndef KERNEL_AUDIT_INTERNAL_H
#define KERNEL_AUDIT_INTERNAL_H

#include <ombri/audit.h>
#include <ombri/kdev_t.h>
#include <ombri/mutex.h>
#include <ombri/list.h>
#include <ombri/rcupdate.h>
#include <ombri/skbuff.h>
#include <ombri/time64.h>

struct net;
struct pid;
struct sock;

/* One record under construction. */
struct audit_buffer {
	struct sk_buff *skb;
	struct audit_context *ctx;
	gfp_t gfp_mask;
};

/* A rule as the filter lists hold it. */
struct audit_entry {
	struct list_head list; /* on the filter list, read under RCU */
	struct rcu_head rcu;
	struct audit_krule rule;
};

enum audit_state {
	AUDIT_STATE_DISABLED, /* never record */
	AUDIT_STATE_BUILD,    /* collect, record if a rule asks */
	AUDIT_STATE_RECORD    /* always record */
};

#define AUDIT_INODE_BUCKETS 32
#define AUDIT_INO_UNSET ((unsigned long)-1)
#define AUDIT_DEV_UNSET ((dev_t)-1)
#define AUDIT_NAME_FULL -1
static inline int audit_hash_ino(u32 ino) { return (int)(ino & (AUDIT_INODE_BUCKETS - 1)); }

extern "C" {
extern u32 audit_failure;
extern u32 audit_backlog_limit;
extern u32 audit_backlog_wait_time;
extern u32 audit_rate_limit;
extern u32 audit_default;
extern struct sk_buff_head audit_queue, audit_retry_queue, audit_hold_queue;
extern struct mutex audit_filter_mutex;
extern struct list_head audit_filter_list[AUDIT_NR_FILTERS];
extern struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
extern int audit_n_rules;
extern int audit_signals;
extern struct mutex audit_cmd_mutex;

/* The record core's start-up without its service thread (queues, cache, state); the thread
 * and the first record follow in audit_init. */
int audit_core_init(void);
int audit_init(void);
u32 audit_lost_count(void);
u32 audit_lost_reset(void);
int kauditd_hold_skb_for(struct sk_buff *skb, int error);
int audit_log_config_change(const char *name, u32 newval, u32 oldval, int allow);
extern u32 audit_features_set;
extern u32 audit_features_lock;

/* The control lock, with its owner noted so that its records never wait for the backlog. */
void audit_ctl_lock(void);
void audit_ctl_unlock(void);

/* The daemon connection: at most one registered daemon, read under RCU. */
bool auditd_test_task(struct task_struct *task);
pid_t auditd_pid_vnr(void);
int auditd_set(struct pid *pid, u32 portid, struct net *net);
/* Forgets the daemon, or only the connection named when it is still the current one. */
void auditd_reset(const void *which);
int auditd_send_unicast_skb(struct sk_buff *skb);
/* One pass of kauditd over its queues, and its wake-up. */
void kauditd_deliver(void);
void kauditd_wake(void);

/* The audit socket of each network namespace and the handling of what arrives on it. */
int audit_netlink_init(void);
struct sock *audit_get_sk(const struct net *net);
int audit_list_rules_send(struct sk_buff *request, int seq);
/* Reply threads still to finish sending. */
int audit_replies_pending(void);

/* The system-call side: the event's stamp, rule evaluation and the context's key. */
bool auditsc_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial);
unsigned int audit_serial(void);
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
		       void *name, enum audit_state *state, bool task_creation);
int audit_comparator(u32 left, u32 op, u32 right);
/* Notes a target of a signal the current call sends, for its records. */
int audit_signal_info_syscall(struct task_struct *t);
/* The inode rules of the call so far, run before a file event changes what they see. */
void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx);

/* Rule lists as file events change them (filter mutex held): a rule's copy, dropping a
 * rule from the counters, deleting a listed rule, the record of a rule a path took away. */
void audit_free_rule(struct audit_entry *e);
void audit_free_rule_rcu(struct rcu_head *head);
struct audit_entry *audit_dupe_rule(const struct audit_krule *old);
void audit_rule_forget_counts(const struct audit_krule *r);
void audit_del_rule_locked(struct audit_entry *e);
void audit_log_path_rule_change(const struct audit_krule *rule, const char *op, const char *prefix,
				const char *path);

/* Watched paths (kernel/audit_watch.cpp), with what the program marks share: the inode an
 * event names, and the start-up of a group (a failure goes to the failure mode). */
struct fsnotify_group;
struct fsnotify_ops;
const struct inode *audit_event_inode(const void *data, int data_type);
int audit_create_group(const struct fsnotify_ops *ops, struct fsnotify_group **slot);
int audit_watch_init(void);
int audit_watch_from_path(struct audit_krule *krule, char *path, int len, u32 op);
/* Called with the filter mutex held, which it lets go around the path lookup. */
int audit_watch_attach_rule(struct audit_krule *krule, struct list_head **list);
void audit_watch_detach_rule(struct audit_krule *krule);
void audit_get_watch(struct audit_watch *watch);
void audit_put_watch(struct audit_watch *watch);
const char *audit_watch_path(const struct audit_watch *watch);
unsigned long audit_watch_ino(const struct audit_watch *watch);
int audit_watch_compare(const struct audit_watch *watch, unsigned long ino, dev_t dev);

/* Marks on programs (kernel/audit_fsnotify.cpp). */
int audit_fsnotify_init(void);
struct audit_fsnotify_mark *audit_exe_mark_create(struct audit_krule *krule, char *path, int len);
void audit_exe_mark_detach_rule(struct audit_krule *krule);
void audit_exe_mark_hand_over(struct audit_krule *old_rule, struct audit_krule *new_rule);
void audit_exe_mark_release(struct audit_fsnotify_mark *mark);
const char *audit_exe_mark_path(const struct audit_fsnotify_mark *mark);
int audit_exe_mark_matches(const struct audit_fsnotify_mark *mark, unsigned long ino, dev_t dev);
int audit_task_exe_matches(struct task_struct *tsk, const struct audit_fsnotify_mark *mark);
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right);
/* Directory trees (kernel/audit_tree.cpp): a rule's tree, made from its path and attached with
 * the filter mutex held (let go around the path walk and the tagging); the chunk of an inode,
 * referenced, and whether a tree owns it; the trees a call saw die, pruned at its exit; the
 * trees waiting for the prune thread, pruned by the caller. */
struct audit_chunk;
int audit_tree_init(void);
int audit_tree_from_path(struct audit_krule *rule, char *path, u32 op);
int audit_tree_attach_rule(struct audit_krule *rule);
int audit_tree_detach_rule(struct audit_krule *rule);
void audit_put_tree(struct audit_tree *tree);
const char *audit_tree_path(const struct audit_tree *tree);
void audit_tree_trim_all(void);
int audit_tree_make_equiv(const char *old, const char *newp);
void audit_tree_kill_pending(struct list_head *killed);
void audit_tree_prune_pending(void);
bool audit_tree_chunks_exist(void);
struct audit_chunk *audit_tree_lookup(const struct inode *inode);
bool audit_tree_match(const struct audit_chunk *chunk, const struct audit_tree *tree);
void audit_put_chunk(struct audit_chunk *chunk);
/* The current call's list of killed trees, or none outside a call. */
struct list_head *audit_killed_trees(void);

int audit_gid_comparator(kgid_t left, u32 op, kgid_t right);
}

/* " comm=" with the caller's command as an untrusted string, then " exe=" and its path. */
void audit_log_comm_exe(struct audit_buffer *ab);

#endif
