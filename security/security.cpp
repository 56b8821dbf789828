// The security-module framework: which modules run and in what order, the registration of
// their hooks, the shared per-object blobs and the policy-change notifier. The wrappers
// that walk the hooks are in security_hooks.cpp.
#define pr_fmt(fmt) "LSM: " fmt

#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kasprintf.h>
#include <ombri/lsm_hooks.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "lsm_internal.h"

// The build's default order: names of modules this build does not contain are passed over,
// so the list can name modules that come later without changing.
#define CONFIG_LSM "unbuilt-1,unbuilt-2,unbuilt-3,unbuilt-4,integrity,seombri,unbuilt-7,unbuilt-8,unbuilt-9"

struct security_hook_heads security_hook_heads __ro_after_init;
struct lsm_blob_sizes lsm_blob_totals __ro_after_init;
char *lsm_names;
struct kmem_cache *lsm_file_cache;
struct kmem_cache *lsm_inode_cache;

#ifdef OMBRI_HOST
struct lsm_info *const *lsm_table_start, *const *lsm_table_end;
struct lsm_info *const *early_lsm_table_start, *const *early_lsm_table_end;
#else
extern "C" struct lsm_info *const __start_lsm_info[], *const __end_lsm_info[];
extern "C" struct lsm_info *const __start_early_lsm_info[], *const __end_early_lsm_info[];
struct lsm_info *const *lsm_table_start = __start_lsm_info, *const *lsm_table_end = __end_lsm_info;
struct lsm_info *const *early_lsm_table_start = __start_early_lsm_info,
		       *const *early_lsm_table_end = __end_early_lsm_info;
#endif

namespace {

struct lsm_info **lsm_ordered;
int lsm_ordered_count;
char *lsm_chosen_order;
char *lsm_chosen_major;
struct lsm_info *lsm_exclusive;
bool lsm_debug;
// While the early modules start, names cannot be allocated yet: security_init adds theirs.
bool lsm_early_init;
// The enable cells of modules without their own.
int lsm_enabled_yes = 1;
int lsm_enabled_no = 0;
BLOCKING_NOTIFIER_HEAD(lsm_policy_notifier_chain);

#define init_debug(...) \
	do { \
		if (lsm_debug) \
			pr_info(__VA_ARGS__); \
	} while (0)

#define for_each_lsm(lsm) \
	for (struct lsm_info *const *lsm##_slot = lsm_table_start; lsm##_slot < lsm_table_end; lsm##_slot++) \
		if (struct lsm_info *lsm = *lsm##_slot; true)

int lsm_table_count(void)
{
	return (int)(lsm_table_end - lsm_table_start);
}

bool is_enabled(const struct lsm_info *lsm)
{
	return lsm->enabled && *lsm->enabled;
}

// A module without a cell of its own moves between the two shared cells; its own cell is
// written.
void set_enabled(struct lsm_info *lsm, bool enabled)
{
	if (!lsm->enabled)
		lsm->enabled = enabled ? &lsm_enabled_yes : &lsm_enabled_no;
	else if (lsm->enabled == &lsm_enabled_yes) {
		if (!enabled)
			lsm->enabled = &lsm_enabled_no;
	} else if (lsm->enabled == &lsm_enabled_no) {
		if (enabled)
			lsm->enabled = &lsm_enabled_yes;
	} else
		*lsm->enabled = enabled;
}

bool exists_ordered_lsm(const struct lsm_info *lsm)
{
	for (int i = 0; i < lsm_ordered_count; i++)
		if (lsm_ordered[i] == lsm)
			return true;
	return false;
}

void append_ordered_lsm(struct lsm_info *lsm, const char *from)
{
	if (exists_ordered_lsm(lsm))
		return;
	if (WARN(lsm_ordered_count == lsm_table_count(), "%s: out of LSM slots!?\n", from))
		return;
	if (!lsm->enabled)
		lsm->enabled = &lsm_enabled_yes;
	lsm_ordered[lsm_ordered_count++] = lsm;
	init_debug("%s ordering: %s (%sabled)\n", from, lsm->name, is_enabled(lsm) ? "en" : "dis");
}

bool lsm_allowed(const struct lsm_info *lsm)
{
	if (!is_enabled(lsm))
		return false;
	if ((lsm->flags & LSM_FLAG_EXCLUSIVE) && lsm_exclusive) {
		init_debug("exclusive disabled: %s\n", lsm->name);
		return false;
	}
	return true;
}

// A module's need becomes the offset of its part; the total grows by the need.
void lsm_set_blob_size(int *need, int *total)
{
	if (*need <= 0)
		return;
	int offset = *total;
	*total += *need;
	*need = offset;
}

void lsm_set_blob_sizes(struct lsm_blob_sizes *needed)
{
	if (!needed)
		return;
	lsm_set_blob_size(&needed->lbs_cred, &lsm_blob_totals.lbs_cred);
	lsm_set_blob_size(&needed->lbs_file, &lsm_blob_totals.lbs_file);
	// The inode blob is freed after a grace period: its head carries the callback.
	if (needed->lbs_inode > 0 && lsm_blob_totals.lbs_inode == 0)
		lsm_blob_totals.lbs_inode = sizeof(struct rcu_head);
	lsm_set_blob_size(&needed->lbs_inode, &lsm_blob_totals.lbs_inode);
	lsm_set_blob_size(&needed->lbs_ipc, &lsm_blob_totals.lbs_ipc);
	lsm_set_blob_size(&needed->lbs_msg_msg, &lsm_blob_totals.lbs_msg_msg);
	lsm_set_blob_size(&needed->lbs_task, &lsm_blob_totals.lbs_task);
}
static_assert(sizeof(struct rcu_head) == 16, "the inode blob's head");

void prepare_lsm(struct lsm_info *lsm)
{
	bool enabled = lsm_allowed(lsm);
	set_enabled(lsm, enabled);
	if (!enabled)
		return;
	if ((lsm->flags & LSM_FLAG_EXCLUSIVE) && !lsm_exclusive) {
		init_debug("exclusive chosen: %s\n", lsm->name);
		lsm_exclusive = lsm;
	}
	lsm_set_blob_sizes(lsm->blobs);
}

void initialize_lsm(struct lsm_info *lsm)
{
	if (!is_enabled(lsm))
		return;
	init_debug("initializing %s\n", lsm->name);
	int ret = lsm->init ? lsm->init() : 0;
	WARN(ret, "%s failed to initialize: %d\n", lsm->name, ret);
}

// Builds lsm_ordered from an order list; every module left out ends disabled.
void ordered_lsm_parse(const char *order, const char *origin)
{
	for_each_lsm(lsm) {
		if (lsm->order == LSM_ORDER_FIRST)
			append_ordered_lsm(lsm, "first");
	}
	if (lsm_chosen_major) {
		for_each_lsm(lsm) {
			if ((lsm->flags & LSM_FLAG_LEGACY_MAJOR) && strcmp(lsm->name, lsm_chosen_major)) {
				set_enabled(lsm, false);
				init_debug("security=%s disabled: %s\n", lsm_chosen_major, lsm->name);
			}
		}
	}
	char *sep = kstrdup(order, GFP_KERNEL);
	for (char *next = sep; next;) {
		char *name = next;
		char *comma = strchr(next, ',');
		if (comma) {
			*comma = '\0';
			next = comma + 1;
		} else
			next = nullptr;
		bool found = false;
		for_each_lsm(lsm) {
			if (lsm->order == LSM_ORDER_MUTABLE && !strcmp(lsm->name, name)) {
				append_ordered_lsm(lsm, origin);
				found = true;
			}
		}
		if (!found)
			init_debug("%s ignored: %s\n", origin, name);
	}
	if (lsm_chosen_major) {
		for_each_lsm(lsm) {
			if (!exists_ordered_lsm(lsm) && !strcmp(lsm->name, lsm_chosen_major))
				append_ordered_lsm(lsm, "security=");
		}
	}
	for_each_lsm(lsm) {
		if (exists_ordered_lsm(lsm))
			continue;
		set_enabled(lsm, false);
		init_debug("%s disabled: %s\n", origin, lsm->name);
	}
	kfree(sep);
}

void lsm_early_cred(struct cred *cred)
{
	if (lsm_cred_alloc(cred, GFP_KERNEL))
		panic("%s: Early cred alloc failed.\n", __func__);
}

void lsm_early_task(struct task_struct *task)
{
	if (lsm_task_alloc(task))
		panic("%s: Early task alloc failed.\n", __func__);
}

void ordered_lsm_init(void)
{
	lsm_ordered = static_cast<struct lsm_info **>(kcalloc(lsm_table_count() + 1, sizeof(*lsm_ordered), GFP_KERNEL));
	if (!lsm_ordered)
		panic("%s: out of memory\n", __func__);
	if (lsm_chosen_order) {
		if (lsm_chosen_major) {
			pr_info("security= is ignored because it is superseded by lsm=\n");
			lsm_chosen_major = nullptr;
		}
		ordered_lsm_parse(lsm_chosen_order, "cmdline");
	} else
		ordered_lsm_parse(CONFIG_LSM, "builtin");

	for (int i = 0; i < lsm_ordered_count; i++)
		prepare_lsm(lsm_ordered[i]);

	init_debug("cred blob size     = %d\n", lsm_blob_totals.lbs_cred);
	init_debug("file blob size     = %d\n", lsm_blob_totals.lbs_file);
	init_debug("inode blob size    = %d\n", lsm_blob_totals.lbs_inode);
	init_debug("ipc blob size      = %d\n", lsm_blob_totals.lbs_ipc);
	init_debug("msg_msg blob size  = %d\n", lsm_blob_totals.lbs_msg_msg);
	init_debug("task blob size     = %d\n", lsm_blob_totals.lbs_task);

	if (lsm_blob_totals.lbs_file)
		lsm_file_cache = kmem_cache_create("lsm_file_cache", lsm_blob_totals.lbs_file, 0, SLAB_PANIC, nullptr);
	if (lsm_blob_totals.lbs_inode)
		lsm_inode_cache = kmem_cache_create("lsm_inode_cache", lsm_blob_totals.lbs_inode, 0, SLAB_PANIC, nullptr);

	lsm_early_cred(const_cast<struct cred *>(current->cred));
	lsm_early_task(current);
	for (int i = 0; i < lsm_ordered_count; i++)
		initialize_lsm(lsm_ordered[i]);
	kfree(lsm_ordered);
	lsm_ordered = nullptr;
	lsm_ordered_count = 0;
}

// Appends a module's name unless it is the last one already.
int lsm_append(const char *name, char **list)
{
	if (!*list || !**list) {
		char *copy = kstrdup(name, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
		kfree(*list);
		*list = copy;
		return 0;
	}
	const char *last = strrchr(*list, ',');
	last = last ? last + 1 : *list;
	if (!strcmp(last, name))
		return 0;
	char *result = kasprintf(GFP_KERNEL, "%s,%s", *list, name);
	if (!result)
		return -ENOMEM;
	kfree(*list);
	*list = result;
	return 0;
}

// Links n at the tail of h: a reader walking the list meets it only whole.
void hlist_add_tail_release(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node **pprev = &h->first;
	while (*pprev)
		pprev = &(*pprev)->next;
	n->next = nullptr;
	n->pprev = pprev;
	smp_store_release(pprev, n);
}

} // namespace

void early_security_init(void)
{
#define LSM_HOOK(RET, DEFAULT, NAME, ...) INIT_HLIST_HEAD(&security_hook_heads.NAME);
#include <ombri/lsm_hook_defs.h>
#undef LSM_HOOK
	lsm_early_init = true;
	for (struct lsm_info *const *slot = early_lsm_table_start; slot < early_lsm_table_end; slot++) {
		struct lsm_info *lsm = *slot;
		if (!lsm->enabled)
			lsm->enabled = &lsm_enabled_yes;
		prepare_lsm(lsm);
		initialize_lsm(lsm);
	}
	lsm_early_init = false;
}

int security_init(void)
{
	pr_info("Security Framework initializing\n");
	// The early modules registered before names could be allocated.
	for (struct lsm_info *const *slot = early_lsm_table_start; slot < early_lsm_table_end; slot++) {
		if (is_enabled(*slot) && lsm_append((*slot)->name, &lsm_names) < 0)
			panic("%s - Cannot get early memory.\n", __func__);
	}
	ordered_lsm_init();
	return 0;
}

void security_add_hooks(struct security_hook_list *hooks, int count, const char *lsm)
{
	for (int i = 0; i < count; i++) {
		hooks[i].lsm = lsm;
		hlist_add_tail_release(&hooks[i].list, hooks[i].head);
	}
	if (!lsm_early_init && lsm_append(lsm, &lsm_names) < 0)
		panic("%s - Cannot get early memory.\n", "security_add_hooks");
}

int choose_lsm_order(char *str)
{
	lsm_chosen_order = str;
	return 1;
}
__setup("lsm=", choose_lsm_order);

int choose_major_lsm(char *str)
{
	lsm_chosen_major = str;
	return 1;
}
__setup("security=", choose_major_lsm);

int enable_lsm_debug(char *)
{
	lsm_debug = true;
	return 1;
}
__setup("lsm.debug", enable_lsm_debug);

int register_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&lsm_policy_notifier_chain, nb);
}

int unregister_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&lsm_policy_notifier_chain, nb);
}

int call_blocking_lsm_notifier(enum lsm_event event, void *data)
{
	return blocking_notifier_call_chain(&lsm_policy_notifier_chain, event, data);
}

// The blobs: one zero-filled allocation per object holding every module's part, or none
// when no module needs that kind.
namespace {

int lsm_blob_alloc(void **dest, int size, gfp_t gfp)
{
	*dest = size ? kzalloc(size, gfp) : nullptr;
	return !size || *dest ? 0 : -ENOMEM;
}

int lsm_cache_alloc(void **dest, struct kmem_cache *cache, gfp_t gfp)
{
	*dest = cache ? kmem_cache_zalloc(cache, gfp) : nullptr;
	return !cache || *dest ? 0 : -ENOMEM;
}

} // namespace

int lsm_cred_alloc(struct cred *cred, gfp_t gfp) { return lsm_blob_alloc(&cred->security, lsm_blob_totals.lbs_cred, gfp); }

int lsm_file_alloc(struct file *file) { return lsm_cache_alloc(&file->f_security, lsm_file_cache, GFP_KERNEL); }

int lsm_inode_alloc(struct inode *inode) { return lsm_cache_alloc(&inode->i_security, lsm_inode_cache, GFP_NOFS); }

void lsm_inode_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(lsm_inode_cache, head);
}

int lsm_task_alloc(struct task_struct *task)
{
	return lsm_blob_alloc(&task->security, lsm_blob_totals.lbs_task, GFP_KERNEL);
}

#ifdef OMBRI_HOST
#include <asm/host.h>

void lsm_reset_for_test(void)
{
	kfree(lsm_names);
	lsm_names = nullptr;
	// The boot task's blobs were sized for the last round's modules.
	struct cred *cred = const_cast<struct cred *>(current->cred);
	if (cred) {
		kfree(cred->security);
		cred->security = nullptr;
	}
	kfree(current->security);
	current->security = nullptr;
	lsm_blob_totals = {};
	// The caches are left as they are: objects of theirs may live on (a test waits for the
	// inode blobs it freed). Nothing points to them any more, which is no leak here.
	if (lsm_file_cache)
		host_heap_unscanned_owner(lsm_file_cache);
	if (lsm_inode_cache)
		host_heap_unscanned_owner(lsm_inode_cache);
	lsm_file_cache = nullptr;
	lsm_inode_cache = nullptr;
	lsm_chosen_order = nullptr;
	lsm_chosen_major = nullptr;
	lsm_exclusive = nullptr;
	lsm_debug = false;
	lsm_enabled_yes = 1;
	lsm_enabled_no = 0;
	early_security_init();
}
#endif
