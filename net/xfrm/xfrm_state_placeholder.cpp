// PLACEHOLDER for the transform states' references (see <ombri/xfrm.h>), which the IPsec
// issue deletes.
#include <ombri/xfrm.h>

void xfrm_state_hold(struct xfrm_state *x) { refcount_inc(&x->refcnt); }

void __xfrm_state_destroy(struct xfrm_state *x, bool sync)
{
	(void)sync;
	if (x->destroy)
		x->destroy(x);
}

void xfrm_state_put(struct xfrm_state *x)
{
	if (refcount_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x, false);
}
