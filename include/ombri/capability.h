/* Capabilities: the kernel's capability sets and the questions every subsystem asks before
 * it uses a privilege. The answers come from the security modules (security_capable). */
#ifndef OMBRI_CAPABILITY_H
#define OMBRI_CAPABILITY_H

#include <ombri/types.h>
#include <uapi/ombri/capability.h>

#define _KERNEL_CAPABILITY_VERSION _OMBRI_CAPABILITY_VERSION_3
#define _KERNEL_CAPABILITY_U32S _OMBRI_CAPABILITY_U32S_3

typedef struct kernel_cap_struct {
	u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

/* The valid bits of the last word: capabilities 32 to CAP_LAST_CAP. */
#define CAP_LAST_U32 ((_KERNEL_CAPABILITY_U32S)-1)
#define CAP_LAST_U32_VALID_MASK (CAP_TO_MASK(CAP_LAST_CAP + 1) - 1)

/* Options for the security modules' check. */
#define CAP_OPT_NONE 0x0
#define CAP_OPT_NOAUDIT 0x2
#define CAP_OPT_INSETID 0x4

struct task_struct;
struct user_namespace;

static inline constexpr kernel_cap_t cap_empty_set() { return kernel_cap_t{{0, 0}}; }
static inline constexpr kernel_cap_t cap_full_set() { return kernel_cap_t{{~0U, CAP_LAST_U32_VALID_MASK}}; }
/* The capabilities that act on files, which follow the fs uid rather than the effective one. */
static inline constexpr kernel_cap_t cap_fs_set()
{
	return kernel_cap_t{{CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH) |
				     CAP_TO_MASK(CAP_FOWNER) | CAP_TO_MASK(CAP_FSETID) |
				     CAP_TO_MASK(CAP_OMBRI_IMMUTABLE) | CAP_TO_MASK(CAP_MKNOD),
			     CAP_TO_MASK(CAP_MAC_OVERRIDE)}};
}

static inline void cap_raise(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
static inline bool cap_raised(const kernel_cap_t &c, int flag)
{
	return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag);
}

static inline kernel_cap_t cap_combine(const kernel_cap_t a, const kernel_cap_t b)
{
	return kernel_cap_t{{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
static inline kernel_cap_t cap_intersect(const kernel_cap_t a, const kernel_cap_t b)
{
	return kernel_cap_t{{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
static inline kernel_cap_t cap_drop(const kernel_cap_t a, const kernel_cap_t drop)
{
	return kernel_cap_t{{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}
static inline bool cap_isclear(const kernel_cap_t a) { return !(a.cap[0] | a.cap[1]); }
/* Whether every capability of a is in set. */
static inline bool cap_issubset(const kernel_cap_t a, const kernel_cap_t set)
{
	return !((a.cap[0] & ~set.cap[0]) | (a.cap[1] & ~set.cap[1]));
}
static inline bool cap_equal(const kernel_cap_t a, const kernel_cap_t b)
{
	return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}
static inline kernel_cap_t cap_drop_fs_set(const kernel_cap_t a) { return cap_drop(a, cap_fs_set()); }
static inline kernel_cap_t cap_raise_fs_set(const kernel_cap_t a, const kernel_cap_t permitted)
{
	return cap_combine(a, cap_intersect(permitted, cap_fs_set()));
}

__BEGIN_DECLS
/* Whether the running task holds cap in the initial namespace; a yes marks it PF_SUPERPRIV. */
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
struct file;
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
/* A check made on behalf of a set*id call. */
bool ns_capable_setid(struct user_namespace *ns, int cap);
/* Whether a task's credentials hold cap; never marks the task. */
struct inode;
/* A capability over an inode: held, and the caller's namespace maps the inode's owner and group. */
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
/* Whether the credentials t's tracer had when it attached hold CAP_SYS_PTRACE over ns; an
 * untraced task adds no restriction (true). */
bool ptracer_capable(struct task_struct *t, struct user_namespace *ns);
__END_DECLS

#endif
