/* UDP's socket services that other IPv4 datagram protocols share. */
#ifndef OMBRI_UDP_H
#define OMBRI_UDP_H

#include <ombri/sock.h>

__BEGIN_DECLS
/* Back to unconnected: the peer forgotten, the local address kept only if bound
 * explicitly, the port kept (and the socket rehashed) only if bound explicitly. */
int __udp_disconnect(struct sock *sk, int flags);
/* The same under the socket lock. */
int udp_disconnect(struct sock *sk, int flags);
__END_DECLS

#endif
