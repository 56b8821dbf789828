/* PLACEHOLDER for the route layer's records (the routing issue replaces this header with
 * the full dst_entry): a route as packets see it, a counted reference with the routine that
 * frees it. No route exists before that layer; tests make their own. */
#ifndef OMBRI_DST_H
#define OMBRI_DST_H

#include <ombri/atomic.h>

struct dst_entry {
	atomic_t __refcnt;
	void (*destroy)(struct dst_entry *dst);
};

__BEGIN_DECLS
void dst_hold(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
__END_DECLS

#endif
