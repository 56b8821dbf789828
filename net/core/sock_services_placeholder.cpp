// PLACEHOLDER for the services the socket layer calls in layers not built yet: the group
// selection program type (its program type deletes that row) and busy polling (the socket
// layer's callers). Each answers exactly as a system without that layer must: no selection
// program of that type exists and no NAPI instance exists.
#include <ombri/export.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>

// No selection program of its own type can be attached before its program type exists, so
// the group's hash always chooses.
struct sock *bpf_run_sk_reuseport(struct sock_reuseport *reuse, struct sock *sk, struct bpf_prog *prog,
				  struct sk_buff *skb, u32 hash)
{
	return nullptr;
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg) {}
