/* A socket's control group: one word per socket holding a pointer to the group on the
 * default hierarchy of the task that made it; bit 1 marks a socket that never took a
 * reference on its group. */
#ifndef OMBRI_SOCK_CGROUP_H
#define OMBRI_SOCK_CGROUP_H

#include <ombri/types.h>

struct cgroup;

struct sock_cgroup_data {
	u64 val;
};

#define SOCK_CGROUP_NO_REFCNT 0x2ULL

static inline struct cgroup *sock_cgroup_ptr(const struct sock_cgroup_data *skcd)
{
	return (struct cgroup *)(unsigned long)(skcd->val & ~(u64)0x3);
}

__BEGIN_DECLS
void cgroup_sk_alloc(struct sock_cgroup_data *skcd);
void cgroup_sk_clone(struct sock_cgroup_data *skcd);
void cgroup_sk_free(struct sock_cgroup_data *skcd);
__END_DECLS

#endif
