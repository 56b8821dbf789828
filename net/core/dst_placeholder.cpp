// PLACEHOLDER for the route layer's references (see <ombri/dst.h>), which deletes this file.
#include <ombri/dst.h>
#include <ombri/bug.h>

void dst_hold(struct dst_entry *dst)
{
	// A route whose count already reached 0 is being freed: a new reference is a bug.
	WARN_ON(atomic_inc_return(&dst->__refcnt) <= 1);
}

void dst_release(struct dst_entry *dst)
{
	if (!dst)
		return;
	int n = atomic_dec_return(&dst->__refcnt);
	WARN_ON(n < 0);
	if (n == 0 && dst->destroy)
		dst->destroy(dst);
}

// No IPv6 route exists before the IPv6 layer makes them, and with it their cookies.
u32 rt6_get_cookie(struct dst_entry *dst) { return 0; }
