/* Kernel and module parameters: named variables set from the command line (as
 * "module.name=value" for built-in code), from a module's argument string, or from sysfs. */
#ifndef OMBRI_MODULEPARAM_H
#define OMBRI_MODULEPARAM_H

#include <ombri/types.h>

struct kernel_param;
struct module;

#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)
#define KERNEL_PARAM_FL_HWPARAM (1 << 1)

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kparam_string {
	unsigned int maxlen;
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};
static_assert(sizeof(struct kernel_param) == 40, "parameter records are 40 bytes");

__BEGIN_DECLS
extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int,
	param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong, param_ops_charp, param_ops_bool,
	param_ops_bool_enable_only, param_ops_invbool, param_ops_bint, param_ops_string, param_array_ops;
extern struct kernel_param __start___param[], __stop___param[];

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num, s16 min_level,
		 s16 max_level, void *arg, int (*unknown)(char *param, char *val, const char *doing, void *arg));
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);
__END_DECLS

/* A module's parameters are named plainly; built-in code names its prefix ("module.") before
 * including this header. */
#if defined(MODULE) && !defined(MODULE_PARAM_PREFIX)
#define MODULE_PARAM_PREFIX ""
#endif

/* A built-in parameter "prefix.name" bound to value with the given operations. */
#define __module_param_call(prefix, name, ops, arg, perm, level, flags) \
	static const char __param_str_##name[] = prefix #name; \
	static struct kernel_param __param_##name __used __section("__param") __aligned(8) = { \
		__param_str_##name, nullptr, ops, (u16)(perm), level, flags, {arg}}

#define module_param_cb(name, ops, arg, perm) __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_named(name, value, type, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_##type, &value, perm, -1, 0)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_##type, &name, perm, -1, KERNEL_PARAM_FL_UNSAFE)
/* An array parameter: comma-separated values into array (at most its length), their count in
 * *nump when nump is not NULL. */
#define module_param_array_named(name, array, type, nump, perm) \
	static const struct kparam_array __param_arr_##name = {sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), \
								nump, &param_ops_##type, array}; \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, (void *)&__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)

#endif
