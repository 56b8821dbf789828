/* The security-module layer's side for modules: the hook heads every wrapper walks, the
 * record a module registers per hook, the module-information tables and the shared
 * per-object blobs. */
#ifndef OMBRI_LSM_HOOKS_H
#define OMBRI_LSM_HOOKS_H

#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/security.h>

/* One member per hook, each of exactly that hook's function type. */
union security_list_options {
#define LSM_HOOK(RET, DEFAULT, NAME, ...) RET (*NAME)(__VA_ARGS__);
#include <ombri/lsm_hook_defs.h>
#undef LSM_HOOK
};

/* One list per hook, in the order of the hook list. */
struct security_hook_heads {
#define LSM_HOOK(RET, DEFAULT, NAME, ...) struct hlist_head NAME;
#include <ombri/lsm_hook_defs.h>
#undef LSM_HOOK
};
static_assert(sizeof(struct security_hook_heads) == 203 * sizeof(struct hlist_head), "203 hook heads");

/* The answer of each hook when no module answers. */
namespace lsm_defaults {
#define LSM_HOOK(RET, DEFAULT, NAME, ...) inline constexpr int NAME = DEFAULT;
#include <ombri/lsm_hook_defs.h>
#undef LSM_HOOK
} // namespace lsm_defaults
#define LSM_RET_DEFAULT(NAME) (lsm_defaults::NAME)

/* One module's implementation of one hook. */
struct security_hook_list {
	struct hlist_node list;
	struct hlist_head *head;
	union security_list_options hook;
	const char *lsm;
};

/* A module's needs of each shared blob; start-up turns each need into its offset. */
struct lsm_blob_sizes {
	int lbs_cred;
	int lbs_file;
	int lbs_inode;
	int lbs_ipc;
	int lbs_msg_msg;
	int lbs_task;
};
static_assert(sizeof(struct lsm_blob_sizes) == 24, "six 32-bit counts");

#define LSM_HOOK_INIT(HEAD, HOOK) {{}, &security_hook_heads.HEAD, {.HEAD = HOOK}, nullptr}

enum lsm_order {
	LSM_ORDER_FIRST = -1, /* always first, not subject to "lsm=" */
	LSM_ORDER_MUTABLE = 0,
};
static_assert(sizeof(enum lsm_order) == 4, "a 32-bit order");

/* A major module that "security=" selects among. */
#define LSM_FLAG_LEGACY_MAJOR (1UL << 0)
/* At most one exclusive module is enabled. */
#define LSM_FLAG_EXCLUSIVE (1UL << 1)

struct lsm_info {
	const char *name;
	enum lsm_order order;
	unsigned long flags;
	int *enabled;
	int (*init)(void);
	struct lsm_blob_sizes *blobs;
};

/* The module tables hold pointers to each module's record, in link order: DEFINE_LSM
 * names the record lsm_info_<name> and files its address in the table the image's linker
 * script gathers ("lsm_info" for modules started by security_init, "early_lsm_info" for
 * those started by early_security_init). The host build links no such sections: its boot
 * and the tests point the bounds at tables of their own. */
#ifdef OMBRI_HOST
#define __lsm_table_entry(lsm, sec)
#else
#define __lsm_table_entry(lsm, sec) \
	__attribute__((used, section(sec))) struct lsm_info *const lsm_table_##lsm = &lsm_info_##lsm;
#endif
#define DEFINE_LSM(lsm) \
	extern "C" struct lsm_info lsm_info_##lsm; \
	__lsm_table_entry(lsm, ".lsm_info.init") \
	struct lsm_info lsm_info_##lsm
#define DEFINE_EARLY_LSM(lsm) \
	extern "C" struct lsm_info lsm_info_##lsm; \
	__lsm_table_entry(lsm, ".early_lsm_info.init") \
	struct lsm_info lsm_info_##lsm

__BEGIN_DECLS
extern struct security_hook_heads security_hook_heads;
extern struct lsm_blob_sizes lsm_blob_totals;
/* The comma-separated names of the modules that registered hooks, in registration order. */
extern char *lsm_names;
/* The bounds of the two module tables. */
extern struct lsm_info *const *lsm_table_start, *const *lsm_table_end;
extern struct lsm_info *const *early_lsm_table_start, *const *early_lsm_table_end;

void security_add_hooks(struct security_hook_list *hooks, int count, const char *lsm);
int lsm_inode_alloc(struct inode *inode);

/* The boot options' handlers: "lsm=", "security=", "lsm.debug". */
int choose_lsm_order(char *str);
int choose_major_lsm(char *str);
int enable_lsm_debug(char *str);
#ifdef OMBRI_HOST
/* Host tests only: forget every registration, order and blob total, as before boot. */
void lsm_reset_for_test(void);
#endif
__END_DECLS

#endif
