// The AF_INET socket calls shared by the IPv4 protocols, and the state changes of inet
// sockets with their trace event.
#include <ombri/inet_sock.h>

#define TRACE_EVENT_CREATE
#include <trace/events/sock_inet.h>

extern "C" {

void inet_sk_set_state(struct sock *sk, int state)
{
	trace_inet_sock_set_state(sk, sk->sk_state, state);
	sk->sk_state = (unsigned char)state;
}

}
