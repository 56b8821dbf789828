/* PLACEHOLDER for the route layer's records (the routing issue replaces this header with
 * the full dst_entry): a route as packets see it, a counted reference with the routine that
 * frees it. No route exists before that layer; tests make their own. */
#ifndef OMBRI_DST_H
#define OMBRI_DST_H

#include <ombri/atomic.h>

struct dst_entry;
/* A route family's operations: check tells whether an obsolete route, given the cookie its
 * user kept, is still good (the route) or not (NULL). */
struct dst_ops {
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
};

#define DST_OBSOLETE_NONE 0

struct dst_entry {
	atomic_t __refcnt;
	void (*destroy)(struct dst_entry *dst);
	const struct dst_ops *ops;
	short obsolete;
};

__BEGIN_DECLS
void dst_hold(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
/* The validity cookie of an IPv6 route. */
u32 rt6_get_cookie(struct dst_entry *dst);
__END_DECLS

static inline struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie)
{
	if (dst->obsolete)
		dst = dst->ops->check(dst, cookie);
	return dst;
}

#endif
