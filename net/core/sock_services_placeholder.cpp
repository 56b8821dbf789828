// PLACEHOLDER for the services the socket layer calls in layers not built yet: programs
// attached by descriptor and the group selection program type (program descriptors and
// networking BPF delete those rows) and busy polling (the device core's NAPI). Each answers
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

// The users that need receive timestamps; the device core's receive path will read the
// switch to stamp packets as they arrive.
namespace {
atomic_t netstamp_wanted;
}
bool netstamp_needed;

void net_enable_timestamp(void)
{
	if (atomic_inc_return(&netstamp_wanted) == 1)
		WRITE_ONCE(netstamp_needed, true);
}
EXPORT_SYMBOL(net_enable_timestamp);

void net_disable_timestamp(void)
{
	if (atomic_dec_return(&netstamp_wanted) == 0)
		WRITE_ONCE(netstamp_needed, false);
}
EXPORT_SYMBOL(net_disable_timestamp);

int net_timestamp_users(void) { return atomic_read(&netstamp_wanted); }
