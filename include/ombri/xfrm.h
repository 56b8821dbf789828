/* PLACEHOLDER for the transform layer's state record (the IPsec issue replaces this header):
 * a counted reference with the routine that destroys the state. Only tests make states. */
#ifndef OMBRI_XFRM_H
#define OMBRI_XFRM_H

#include <ombri/refcount.h>

struct xfrm_state {
	refcount_t refcnt;
	void (*destroy)(struct xfrm_state *x);
};

__BEGIN_DECLS
void xfrm_state_hold(struct xfrm_state *x);
void xfrm_state_put(struct xfrm_state *x);
void __xfrm_state_destroy(struct xfrm_state *x, bool sync);
struct sock;
struct sockopt_buf;
/* A per-socket policy given through IP_IPSEC_POLICY / IP_XFRM_POLICY. */
int xfrm_user_policy(struct sock *sk, int optname, struct sockopt_buf optval, int optlen);
__END_DECLS

#endif
