/* The user namespace (only the initial one exists) and the per-user counts that limit how
 * many namespaces and inotify objects each user may hold. */
#ifndef OMBRI_USER_NAMESPACE_H
#define OMBRI_USER_NAMESPACE_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
	UCOUNT_COUNTS,
};

struct ucounts;

struct user_namespace {
	int ucount_max[UCOUNT_COUNTS];
	struct user_namespace *parent;
	/* The counts this namespace is charged to in its parent; none for the initial one. */
	struct ucounts *ucounts;
	int level;
	/* The effective uid of the namespace's creator. */
	kuid_t owner;
};

struct ucounts {
	struct hlist_node node;
	struct user_namespace *ns;
	kuid_t uid;
	int count;
	atomic_t ucount[UCOUNT_COUNTS];
};

__BEGIN_DECLS
extern struct user_namespace init_user_ns;
/* The counts of (ns, uid) with one more of the type, or NULL at a limit or out of memory. */
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
__END_DECLS

static inline struct user_namespace *get_user_ns(struct user_namespace *ns) { return ns; }
static inline void put_user_ns(struct user_namespace *) {}

#endif
