// Parsing argument strings into kernel parameters, and the parameter types. The sysfs
// faces of parameters come with sysfs.
#include <ombri/moduleparam.h>
#include <ombri/cmdline.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/list.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/panic.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "params_internal.h"

namespace {

// Turns a string of arguments into writes to typed kernel variables. parse_args splits the string
// and hands each name and value to parse_one, which finds the matching kernel_param, takes its
// lock and calls the set function in its ops table. The set and get functions below are reached
// through the exported param_ops tables at the end, and they work on whatever kp->arg, kp->str or
// kp->arr points to. String values copied to the heap are tracked on one list, so that replacing
// or freeing a parameter releases only memory allocated here.
DEFINE_MUTEX(param_lock);

// Copies of string parameters made after the slab allocator came up: only these are freed.
struct kmalloced_param {
	// The node sits in front of the text in one allocation, so callers hold only a pointer to val,
	// and the list is what leads back to the block.
	struct list_head list;
	char val[];
};
LIST_HEAD(kmalloced_params);
DEFINE_SPINLOCK(kmalloced_params_lock);

// Returns room for size bytes, which must include the terminator, already entered on the list. The
// caller fills it in; null means the allocation failed and nothing was listed.
char *kmalloc_parameter(size_t size)
{
	struct kmalloced_param *p = (struct kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_KERNEL);
	if (!p)
		return nullptr;
	spin_lock(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	spin_unlock(&kmalloced_params_lock);
	return p->val;
}

// Looks the pointer up by address instead of freeing it outright: a compiled-in default, a value
// still in the command line or a null pointer matches no entry and is left alone.
void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p;
	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			kfree(p);
			// The walk must end here, since its next step would read the list node just freed.
			break;
		}
	}
	spin_unlock(&kmalloced_params_lock);
}

char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Sets the first parameter whose name matches and returns its result. With no match,
// handle_unknown decides; without a handler the answer is -ENOENT. A null val means that the
// argument had no "=value" part.
int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params, unsigned num_params,
	      s16 min_level, s16 max_level, void *arg,
	      int (*handle_unknown)(char *param, char *val, const char *doing, void *arg))
{
	for (unsigned i = 0; i < num_params; i++) {
		if (!parameq(param, params[i].name))
			continue;
		// A known parameter outside the level range counts as success without being set, so a pass
		// over the same string for other levels can pick it up and this one prints no error.
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		// No value: only types that take none.
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock(params[i].mod);
		// Check and set run under one hold of the lock; when the check refuses, the setter is not
		// called and the variable keeps its value.
		int err = param_check_unsafe(&params[i]);
		if (!err)
			err = params[i].ops->set(val, &params[i]);
		kernel_param_unlock(params[i].mod);
		return err;
	}
	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

// T must be the real type of the variable behind kp->arg, because the cast checks nothing. Base 0
// lets the prefix choose: "16" and "0x10" both store 16.
template <typename T> int set_number(const char *val, const struct kernel_param *kp,
				     int (*conv)(const char *, unsigned, T *))
{
	if (!val)
		return -EINVAL;
	return conv(val, 0, (T *)kp->arg);
}

// These three give the converters exactly the function type that set_number expects for its conv
// argument.
int kstrtol_adapt(const char *s, unsigned base, long *res) { return kstrtol(s, base, res); }
int kstrtoul_adapt(const char *s, unsigned base, unsigned long *res) { return kstrtoul(s, base, res); }
int kstrtoull_adapt(const char *s, unsigned base, unsigned long long *res) { return kstrtoull(s, base, res); }

// Makes a setter and getter pair for one type. The format must match that type, and the getter's
// result counts the newline but not the terminator: an int 42 gives 3.
#define NUMBER_OPS(name, type, conv, fmt) \
	int param_set_##name(const char *val, const struct kernel_param *kp) { return set_number<type>(val, kp, conv); } \
	int param_get_##name(char *buffer, const struct kernel_param *kp) \
	{ return scnprintf(buffer, 4096, fmt "\n", *(type *)kp->arg); }

NUMBER_OPS(byte, u8, kstrtou8, "%hhu")
NUMBER_OPS(short, s16, kstrtos16, "%hi")
NUMBER_OPS(ushort, u16, kstrtou16, "%hu")
NUMBER_OPS(int, int, kstrtoint, "%i")
NUMBER_OPS(uint, unsigned int, kstrtouint, "%u")
NUMBER_OPS(long, long, kstrtol_adapt, "%li")
NUMBER_OPS(ulong, unsigned long, kstrtoul_adapt, "%lu")
NUMBER_OPS(ullong, unsigned long long, kstrtoull_adapt, "%llu")
#undef NUMBER_OPS

int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	// The limit leaves out the terminator, so exactly 1024 characters still pass.
	if (strlen(val) > 1024) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	maybe_kfree_parameter(*(char **)kp->arg);
	// Before the slab allocator is up the value stays in the command line, which lives on.
	if (slab_is_available()) {
		size_t len = strlen(val) + 1;
		char *copy = kmalloc_parameter(len);
		if (!copy)
			return -ENOMEM;
		memcpy(copy, val, len);
		*(const char **)kp->arg = copy;
	} else {
		*(const char **)kp->arg = val;
	}
	return 0;
}
int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, 4096, "%s\n", *((char **)kp->arg));
}
// Takes the address of the string variable, not the string itself.
void param_free_charp(void *arg) { maybe_kfree_parameter(*((char **)arg)); }

// A bare name switches the parameter on; this works because param_ops_bool carries the no-argument
// flag, without which parse_one rejects a null value.
int param_set_bool(const char *val, const struct kernel_param *kp)
{
	if (!val)
		val = "1";
	return kstrtobool(val, (bool *)kp->arg);
}
int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

// A one-way switch: false is accepted while the variable is still false, but once it is true a
// request for false gets -EROFS and changes nothing.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool *cur = (bool *)kp->arg, v;
	int err = kstrtobool(val ? val : "1", &v);
	if (err)
		return err;
	if (!v && *cur)
		return -EROFS;
	*cur = *cur || v;
	return 0;
}

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool v;
	int err = kstrtobool(val ? val : "1", &v);
	if (!err)
		*(bool *)kp->arg = !v;
	return err;
}
// Inverts again, so a reader sees what was written: writing "Y" stores false, and false reads back
// as 'Y'.
int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'N' : 'Y');
}

// Accepts boolean spellings but stores 0 or 1 in an int. Its ops table pairs it with
// param_get_int, so it reads back as "1" rather than "Y".
int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool v;
	int err = kstrtobool(val ? val : "1", &v);
	if (!err)
		*(int *)kp->arg = v;
	return err;
}

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	if (!val)
		return -EINVAL;
	size_t len = strlen(val) + 1;
	// len includes the terminator: a buffer with maxlen 8 takes at most 7 characters. Longer text
	// is refused whole, leaving the old string in place.
	if (len > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	memcpy(kps->string, val, len);
	return 0;
}
int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, 4096, "%s\n", kp->str->string);
}

// Splits the value at commas and passes each piece to the element type's own setter. Elements are
// stored as they are parsed, so an error leaves the earlier ones changed and *num at the count
// stored so far.
int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int temp_num;
	unsigned int *num = arr->num ? arr->num : &temp_num;
	if (!val)
		return -EINVAL;
	// The split writes terminators over the commas, so it works on a copy. The buffer holds 1024
	// characters and a terminator; anything longer gets -ENOSPC before the count is reset.
	char buf[1025];
	size_t len = strnlen(val, sizeof(buf));
	if (len >= sizeof(buf))
		return -ENOSPC;
	memcpy(buf, val, len + 1);
	*num = 0;
	char *p = buf;
	for (;;) {
		// Tested before each element: with max 2, "1,2,3" stores 1 and 2 and then fails with
		// -EINVAL.
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, arr->max);
			return -EINVAL;
		}
		char *comma = strchr(p, ',');
		if (comma)
			*comma = 0;
		// The element setter sees an ordinary parameter: same name and flags, but arg moved to
		// slot *num, which is elemsize * *num bytes into the array.
		struct kernel_param elem = *kp;
		elem.arg = (char *)arr->elem + (size_t)arr->elemsize * *num;
		int ret = arr->ops->set(p, &elem);
		if (ret)
			return ret;
		(*num)++;
		if (!comma)
			return 0;
		p = comma + 1;
	}
}
int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	// Without a count variable there is no record of how many elements were set, so all max of
	// them are shown.
	unsigned int n = arr->num ? *arr->num : arr->max;
	int off = 0;
	for (unsigned i = 0; i < n; i++) {
		struct kernel_param elem = *kp;
		elem.arg = (char *)arr->elem + (size_t)arr->elemsize * i;
		// Each element's getter ends with a newline, which the next element turns into a comma:
		// "1\n" and "2\n" become "1,2\n".
		if (i)
			buffer[off - 1] = ',';
		off += arr->ops->get(buffer + off, &elem);
	}
	buffer[off] = 0;
	return off;
}
void param_array_free(void *arg)
{
	const struct kparam_array *arr = (const struct kparam_array *)arg;
	if (arr->ops->free)
		for (unsigned i = 0; i < (arr->num ? *arr->num : arr->max); i++)
			arr->ops->free((char *)arr->elem + (size_t)arr->elemsize * i);
}

} // namespace

// Compares exactly n characters, with '-' and '_' as equals, and does not stop at a terminator by
// itself.
bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

bool parameq(const char *a, const char *b)
{
	// The extra character takes in a's terminator, so a mere prefix does not match: "a-b" equals
	// "a_b" but not "a_bc".
	return parameqn(a, b, strlen(a) + 1);
}

namespace {
// A module's parameters have a lock of their own; built-in ones share one.
struct mutex *param_lock_of(struct module *mod) { return mod ? &mod->param_lock : &param_lock; }
} // namespace

void kernel_param_lock(struct module *mod) { mutex_lock(param_lock_of(mod)); }
void kernel_param_unlock(struct module *mod) { mutex_unlock(param_lock_of(mod)); }

// Returns null when all went well, the text after "--" when that was met without an earlier error,
// or else an ERR_PTR. Callers must tell the last two apart before using the pointer.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num, s16 min_level,
		 s16 max_level, void *arg, int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	char *err = nullptr;
	while (*args == ' ')
		args++;
	while (*args) {
		char *param, *val;
		args = next_arg(args, &param, &val);
		// "--" ends the options: the rest belongs to the first program.
		if (!val && strcmp(param, "--") == 0)
			return err ?: args;
		// Parsing may run with interrupts off, and a setter that turns them on would break its
		// caller; comparing before and after names the option responsible.
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
		switch (ret) {
		case 0:
			// Continues the while loop, not just the switch, so a success leaves an earlier error
			// in err.
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		// Parsing goes on after a failure, so later arguments still take effect; the last error is
		// the one returned.
		err = (char *)ERR_PTR(ret);
	}
	return err;
}

// The fields are flags, set, get and free, in that order. Only types that may own allocated memory
// have a free function.
const struct kernel_param_ops param_ops_byte = {0, param_set_byte, param_get_byte, nullptr};
const struct kernel_param_ops param_ops_short = {0, param_set_short, param_get_short, nullptr};
const struct kernel_param_ops param_ops_ushort = {0, param_set_ushort, param_get_ushort, nullptr};
const struct kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
const struct kernel_param_ops param_ops_uint = {0, param_set_uint, param_get_uint, nullptr};
const struct kernel_param_ops param_ops_long = {0, param_set_long, param_get_long, nullptr};
const struct kernel_param_ops param_ops_ulong = {0, param_set_ulong, param_get_ulong, nullptr};
const struct kernel_param_ops param_ops_ullong = {0, param_set_ullong, param_get_ullong, nullptr};
const struct kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};
const struct kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};
const struct kernel_param_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only,
							    param_get_bool, nullptr};
const struct kernel_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};
const struct kernel_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};
const struct kernel_param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};
const struct kernel_param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

EXPORT_SYMBOL(param_ops_byte);
EXPORT_SYMBOL(param_ops_short);
EXPORT_SYMBOL(param_ops_ushort);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_long);
EXPORT_SYMBOL(param_ops_ulong);
EXPORT_SYMBOL(param_ops_ullong);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_bool_enable_only);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_ops_string);
EXPORT_SYMBOL(param_array_ops);
