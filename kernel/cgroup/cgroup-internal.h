// What the files of the control-group core share among themselves.
#pragma once

#include <ombri/cgroup.h>
#include <ombri/fs_context.h>
#include <ombri/kernfs.h>
#include <ombri/list.h>
#include <ombri/nsproxy.h>
#include <ombri/workqueue.h>

// The callers that must hold cgroup_mutex say so.
#define cgroup_assert_mutex_locked() WARN_ON_ONCE(!mutex_is_locked(&cgroup_mutex))

#define for_each_subsys(ss, ssid) \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT; (ssid)++) \
		if (!((ss) = cgroup_subsys[ssid])) ; else

#define do_each_subsys_mask(ss, ssid, ss_mask) \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT; (ssid)++) \
		if (!(((ss_mask) >> (ssid)) & 1) || !((ss) = cgroup_subsys[ssid])) ; else

#define cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) \
	css_for_each_descendant_pre((d_css), &(cgrp)->self) \
		if (!((d_css)->flags & CSS_ONLINE) || !((dsct) = (d_css)->cgroup)) ; else

#define cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) \
	css_for_each_descendant_post((d_css), &(cgrp)->self) \
		if (!((d_css)->flags & CSS_ONLINE) || !((dsct) = (d_css)->cgroup)) ; else

#define cgroup_for_each_live_child(child, cgrp) \
	list_for_each_entry((child), &(cgrp)->self.children, self.sibling) \
		if (!((child)->self.flags & CSS_ONLINE)) ; else

// The per-open context of every control-group file.
struct cgroup_file_ctx {
	struct cgroup_namespace *ns;
	struct {
		void *trigger;
	} psi;
	struct {
		bool started;
		struct css_task_iter iter;
	} procs;
	struct {
		void *pidlist;
	} procs1;
};

struct cgroup_fs_context {
	struct kernfs_fs_context kfc;
	struct cgroup_root *root;
	struct cgroup_namespace *ns;
	unsigned int flags;
	bool cpuset_clone_children;
	bool none;
	bool all_ss;
	u16 subsys_mask;
	char *name;
	char *release_agent;
};

// The calling task's cgroup namespace; a namespace set made by hand may have none.
static inline struct cgroup_namespace *current_cgroup_ns(void)
{
	struct cgroup_namespace *ns = current->nsproxy ? current->nsproxy->cgroup_ns : nullptr;
	return ns ? ns : &init_cgroup_ns;
}

// A file table's row, built at compile time.
constexpr struct cftype make_cft(const char *name, unsigned int flags)
{
	struct cftype c = {};
	for (size_t i = 0; name[i] && i < sizeof(c.name) - 1; i++)
		c.name[i] = name[i];
	c.flags = flags;
	return c;
}

static inline struct cgroup_fs_context *cgroup_fc2context(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	return container_of(kfc, struct cgroup_fs_context, kfc);
}

extern "C" {
extern struct list_head cgroup_roots;
extern int cgroup_root_count;
extern bool cgrp_dfl_visible;
extern bool cgroup_task_lists_in_use;
extern u16 cgrp_dfl_implicit_ss_mask;
extern u16 cgrp_dfl_inhibit_ss_mask;
extern u16 cgrp_dfl_threaded_ss_mask;
extern u16 have_fork_callback, have_exit_callback, have_release_callback, have_canfork_callback;
extern u16 cgroup_disabled_mask;
extern u16 cgroup_no_v1_mask;
extern bool cgroup_debug;
extern u64 css_serial_nr_next;
extern int css_set_count;
extern struct workqueue_struct *cgroup_destroy_wq;
extern struct cftype cgroup_base_files[];
extern struct kernfs_syscall_ops cgroup_kf_syscall_ops;
extern struct file_system_type cgroup2_fs_type;
extern struct file_system_type cpuset_fs_type;
extern const struct attribute_group cgroup_sysfs_attr_group;

// Surrounding white space off a written text, in place.
char *cgroup_strstrip(char *s);
// The next token up to sep, ending it in place; null once *s is used up.
char *cgroup_strsep(char **s, char sep);

// Records, masks and walks.
bool cgroup_on_dfl(const struct cgroup *cgrp);
bool cgroup_is_threaded(struct cgroup *cgrp);
bool cgroup_is_mixable(struct cgroup *cgrp);
bool cgroup_can_be_thread_root(struct cgroup *cgrp);
bool cgroup_is_thread_root(struct cgroup *cgrp);
bool cgroup_is_valid_domain(struct cgroup *cgrp);
bool cgroup_has_tasks(struct cgroup *cgrp);
u16 cgroup_control(struct cgroup *cgrp);
u16 cgroup_ss_mask(struct cgroup *cgrp);
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask);
struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup *kn_to_cgroup(struct kernfs_node *kn);
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn, bool drain_offline);
void cgroup_kn_unlock(struct kernfs_node *kn);
void cgroup_lock_and_drain_offline(struct cgroup *cgrp);
int cgroup_task_count(struct cgroup *cgrp);
bool css_visible(struct cgroup_subsys_state *css);

// Groups and states.
int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode);
int cgroup_rmdir(struct kernfs_node *kn);
struct cgroup_subsys_state *css_create(struct cgroup *cgrp, struct cgroup_subsys *ss);
void kill_css(struct cgroup_subsys_state *css);
void css_release(struct percpu_ref *ref);
int cgroup_init_root_group(struct cgroup_root *root);
void init_cgroup_housekeeping(struct cgroup *cgrp);
void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp);
int online_css(struct cgroup_subsys_state *css);
int cgroup_setup_root(struct cgroup_root *root, u16 ss_mask);
void cgroup_destroy_root(struct cgroup_root *root);
// A destroyed hierarchy gives its id back.
void cgroup_exit_root_id(struct cgroup_root *root);

// css_sets.
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp);
void get_css_set(struct css_set *cset);
void put_css_set(struct css_set *cset);
void put_css_set_locked(struct css_set *cset);
void css_set_move_task(struct task_struct *task, struct css_set *from_cset, struct css_set *to_cset,
		       bool use_mg_tasks);
bool css_set_populated(struct css_set *cset);
struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root);
struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_root *root);
u32 css_set_hash(struct cgroup_subsys_state **css);
void cgroup_enable_task_cg_lists(void);
void css_set_hash_add(struct css_set *cset);
void css_set_rehash(struct css_set *cset);
extern struct hlist_head css_set_table[128];

// Migration.
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp, struct cgroup_mgctx *mgctx);
int cgroup_migrate_prepare_dst(struct cgroup_mgctx *mgctx);
int cgroup_migrate(struct task_struct *leader, bool threadgroup, struct cgroup_mgctx *mgctx);
void cgroup_migrate_finish(struct cgroup_mgctx *mgctx);
int cgroup_migrate_vet_dst(struct cgroup *dst_cgrp);
void cgroup_attach_lock(bool lock_threadgroup);
void cgroup_attach_unlock(bool lock_threadgroup);
struct task_struct *cgroup_procs_write_start(char *buf, bool threadgroup, bool *locked);
void cgroup_procs_write_finish(struct task_struct *task, bool locked);
int cgroup_update_dfl_csses(struct cgroup *cgrp);
void cgroup_mgctx_init(struct cgroup_mgctx *mgctx);
ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
ssize_t cgroup_threads_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
// Tests see how often the thread-group semaphore was write-locked.
extern unsigned long cgroup_threadgroup_write_locks;

// Subtree control.
void cgroup_save_control(struct cgroup *cgrp);
void cgroup_restore_control(struct cgroup *cgrp);
void cgroup_propagate_control(struct cgroup *cgrp);
int cgroup_apply_control_enable(struct cgroup *cgrp);
void cgroup_apply_control_disable(struct cgroup *cgrp);
int cgroup_apply_control(struct cgroup *cgrp);
void cgroup_finalize_control(struct cgroup *cgrp, int ret);
int rebind_subsystems(struct cgroup_root *dst_root, u16 ss_mask);
int cgroup_controllers_show(struct seq_file *seq, void *v);
int cgroup_subtree_control_show(struct seq_file *seq, void *v);
ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
int cgroup_type_show(struct seq_file *seq, void *v);
ssize_t cgroup_type_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);

// Files.
int css_populate_dir(struct cgroup_subsys_state *css);
void css_clear_dir(struct cgroup_subsys_state *css);
int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
void cgroup_file_notify_deferred(struct timer_list *timer);
bool cgroup_file_notify_pending(struct cgroup_file *cfile);
extern struct kernfs_ops cgroup_kf_ops;
extern struct kernfs_ops cgroup_kf_single_ops;

// Namespaces and paths.
int cgroup_path_ns_locked(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
struct cgroup *current_cgns_cgroup_from_root(struct cgroup_root *root);
int cgroup_show_path(struct seq_file *sf, struct kernfs_node *kf_node, struct kernfs_root *kf_root);

// Mounts.
int cgroup_do_get_tree(struct fs_context *fc);
void cgroup_kill_sb(struct super_block *sb);
int proc_cgroupstats_show(struct seq_file *m, void *v);

// The freezer of the default hierarchy: a request under cgroup_mutex, the frozen state
// under css_set_lock, the task moves of a migration, and the "cgroup.freeze" file.
void cgroup_freeze(struct cgroup *cgrp, bool freeze);
void cgroup_update_frozen(struct cgroup *cgrp);
void cgroup_freezer_migrate_task(struct task_struct *task, struct cgroup *src, struct cgroup *dst);
int cgroup_freeze_show(struct seq_file *seq, void *v);
ssize_t cgroup_freeze_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);

// A legacy group's sorted ids of one kind as one PID namespace sees them, kept a while
// after a read so that the next read of a long list goes on where it stopped.
enum cgroup_filetype {
	CGROUP_FILE_PROCS = 0,
	CGROUP_FILE_TASKS = 1,
};

struct legacy_pid_list {
	struct {
		enum cgroup_filetype type;
		struct pid_namespace *ns;
	} key;
	pid_t *list;
	int length;
	struct list_head links;
	struct cgroup *owner;
	struct delayed_work destroy_dwork;
};

// Legacy hierarchies: their core files, directory operations, file system and mount
// steps, the pid lists' destruction queue, and the release agent of each group.
extern struct cftype cgroup1_base_files[];
extern struct kernfs_syscall_ops cgroup1_kf_syscall_ops;
extern struct file_system_type cgroup_fs_type;
extern struct workqueue_struct *cgroup_pidlist_destroy_wq;
extern bool cgroup_no_v1_named;
extern spinlock_t release_agent_path_lock;
int cgroup_init_fs_context(struct fs_context *fc);
int cgroup1_parse_param(struct fs_context *fc, struct fs_parameter *param);
int cgroup1_get_tree(struct fs_context *fc);
int cgroup1_reconfigure(struct fs_context *fc);
void cgroup1_pidlist_destroy_all(struct cgroup *cgrp);
void cgroup1_release_agent_init(struct cgroup *cgrp);
int cgroup1_wq_init(void);

// Initcalls: the destruction queue, and /sys/kernel/cgroup.
int cgroup_wq_init(void);
int cgroup_sysfs_init(void);
}
