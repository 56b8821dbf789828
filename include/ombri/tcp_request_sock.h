/* The two Fast Open fields that the request sockets and the connection-socket core reach
 * into: a TCP request's mark that it counts against its listener's Fast Open limit, and a
 * TCP socket's pending Fast Open request. TCP's own records grow behind them. */
#ifndef OMBRI_TCP_REQUEST_SOCK_H
#define OMBRI_TCP_REQUEST_SOCK_H

#include <ombri/inet_connection_sock.h>

struct tcp_request_sock {
	struct inet_request_sock req;
	bool tfo_listener;
};
static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}

/* The leading part of a TCP socket. */
struct tcp_sock_head {
	struct inet_connection_sock inet_conn;
	struct request_sock *fastopen_rsk;
};
static inline struct tcp_sock_head *tcp_sk_head(const struct sock *sk) { return (struct tcp_sock_head *)sk; }

#endif
