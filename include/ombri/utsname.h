/* UTS namespaces: the system identification strings uname reports. */
#ifndef OMBRI_UTSNAME_H
#define OMBRI_UTSNAME_H

#include <ombri/kref.h>
#include <ombri/rwsem.h>
#include <ombri/types.h>
#include <ombri/user_namespace.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct new_utsname) == 390, "six strings of 65 bytes");

struct proc_ns_operations;

struct ns_common {
	atomic_long_t stashed;
	const struct proc_ns_operations *ops;
	unsigned int inum;
};

struct uts_namespace {
	struct kref kref;
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
};
static_assert(__builtin_offsetof(struct uts_namespace, name) == 4, "the strings follow the count");
static_assert(sizeof(struct uts_namespace) == 440, "uts_namespace is 440 bytes");

__BEGIN_DECLS
extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;
struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns, struct uts_namespace *old_ns);
void free_uts_ns(struct kref *kref);
void uts_ns_init(void);
__END_DECLS

static inline void get_uts_ns(struct uts_namespace *ns) { kref_get(&ns->kref); }
static inline void put_uts_ns(struct uts_namespace *ns) { kref_put(&ns->kref, free_uts_ns); }

#endif
