// PLACEHOLDER for the services the socket layer calls in layers not built yet: programs
// attached by descriptor and the group selection program type (program descriptors and
// networking BPF delete those rows) and busy polling (the socket layer's callers). Each answers
// exactly as a system without that layer must: nothing can be attached and no NAPI instance
// exists.
#include <ombri/export.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>

int sk_attach_bpf(u32 ufd, struct sock *sk) { return -ENOPROTOOPT; }
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk) { return -ENOPROTOOPT; }
// No selection program of its own type can be attached before its program type exists, so
// the group's hash always chooses.
struct sock *bpf_run_sk_reuseport(struct sock_reuseport *reuse, struct sock *sk, struct bpf_prog *prog,
				  struct sk_buff *skb, u32 hash)
{
	return nullptr;
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg) {}
