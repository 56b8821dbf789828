/* Directory cookies: a fixed-size number that stands for a path at the moment a profiler
 * takes a sample, turned back into the path's name later by lookup_dcookie. The service is
 * live while at least one user is registered; the last user's departure forgets every
 * cookie. A cookie is an opaque number, never an address of the kernel's. */
#ifndef OMBRI_DCOOKIES_H
#define OMBRI_DCOOKIES_H

#include <ombri/list.h>
#include <ombri/types.h>

struct path;

#ifndef __user
#define __user
#endif

struct dcookie_user {
	struct list_head next;
};

__BEGIN_DECLS
struct dcookie_user *dcookie_register(void);
void dcookie_unregister(struct dcookie_user *user);
/* 0 with the path's cookie in *cookie, -EINVAL without a registered user, or -ENOMEM. */
int get_dcookie(const struct path *path, unsigned long *cookie);
/* The system call's work: the name with its NUL copied to buf, its length, or an error. */
long do_lookup_dcookie(u64 cookie, char __user *buf, size_t len);
__END_DECLS

#endif
