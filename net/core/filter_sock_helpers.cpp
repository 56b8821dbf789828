// The helpers of the socket-side program types: the socket cookie of an address or
// socket-operation context, the bind an address program may do before a connect, and the
// member choice and packet reads of a reuseport selection program.
#include <ombri/af_inet.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/errno.h>
#include <ombri/net_core.h>
#include <ombri/filter_skb.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>
#include <ombri/string.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/socket.h>

// IPv6 sets this when it starts; without it no IPv6 address can be bound.
const struct ipv6_bpf_stub *ipv6_bpf_stub = nullptr;

namespace {

// An IPv6 address record without its scope id.
constexpr int kSin6MinLen = 24;

void *ptr_of(u64 r) { return (void *)(unsigned long)r; }
u64 ret_of(long v) { return (u64)v; }

} // namespace

extern "C" {
u64 bpf_get_socket_cookie_sock_addr(u64 r1, u64, u64, u64, u64);
u64 bpf_get_socket_cookie_sock_ops(u64 r1, u64, u64, u64, u64);
u64 bpf_bind(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_setsockopt(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 sk_select_reuseport(u64 r1, u64 r2, u64 r3, u64, u64);
u64 sk_reuseport_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 sk_reuseport_load_bytes_relative(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_skb_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_skb_load_bytes_relative(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
}

u64 bpf_get_socket_cookie_sock_addr(u64 r1, u64, u64, u64, u64)
{
	return sock_gen_cookie(((const struct bpf_sock_addr_kern *)ptr_of(r1))->sk);
}

u64 bpf_get_socket_cookie_sock_ops(u64 r1, u64, u64, u64, u64)
{
	return sock_gen_cookie(((const struct bpf_sock_ops_kern *)ptr_of(r1))->sk);
}

// Binds the connecting socket to a local address of the program's choice; the port stays
// the connect's to pick, and the caller already holds the socket's lock.
u64 bpf_bind(u64 r1, u64 r2, u64 r3, u64, u64)
{
	struct sock *sk = ((const struct bpf_sock_addr_kern *)ptr_of(r1))->sk;
	auto *addr = (struct sockaddr *)ptr_of(r2);
	int addr_len = (int)r3;
	if (addr_len < (int)__builtin_offsetof(struct sockaddr, sa_family) + (int)sizeof(addr->sa_family))
		return ret_of(-EINVAL);
	if (addr->sa_family == AF_INET) {
		if (addr_len < (int)sizeof(struct sockaddr_in))
			return ret_of(-EINVAL);
		if (((struct sockaddr_in *)addr)->sin_port)
			return ret_of(-EINVAL);
		return ret_of(__inet_bind(sk, addr, addr_len, true, false));
	}
	if (addr->sa_family == AF_INET6) {
		if (addr_len < kSin6MinLen)
			return ret_of(-EINVAL);
		if (((struct sockaddr_in6 *)addr)->sin6_port)
			return ret_of(-EINVAL);
		const struct ipv6_bpf_stub *stub = READ_ONCE(ipv6_bpf_stub);
		if (!stub)
			return ret_of(-EAFNOSUPPORT);
		return ret_of(stub->inet6_bind(sk, addr, addr_len, true, false));
	}
	return ret_of(-EAFNOSUPPORT);
}

namespace {

// The socket-level options a socket-operation program may set, as setsockopt would but
// without the permission checks of the user's call (the program's loader was checked).
int sock_ops_set_socket_option(struct sock *sk, int optname, int val)
{
	switch (optname) {
	case SO_RCVBUF: {
		u32 v = (u32)val < (u32)sysctl_rmem_max ? (u32)val : (u32)sysctl_rmem_max;
		v = v < 0x3fffffffU ? v : 0x3fffffffU;
		sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		sk->sk_rcvbuf = (int)(2 * v) > SOCK_MIN_RCVBUF ? (int)(2 * v) : SOCK_MIN_RCVBUF;
		return 0;
	}
	case SO_SNDBUF: {
		u32 v = (u32)val < (u32)sysctl_wmem_max ? (u32)val : (u32)sysctl_wmem_max;
		v = v < 0x3fffffffU ? v : 0x3fffffffU;
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		sk->sk_sndbuf = (int)(2 * v) > SOCK_MIN_SNDBUF ? (int)(2 * v) : SOCK_MIN_SNDBUF;
		return 0;
	}
	case SO_MAX_PACING_RATE: {
		bool unlimited = (u32)val == ~0U;
		if (!unlimited)
			cmpxchg(&sk->sk_pacing_status, (u32)SK_PACING_NONE, (u32)SK_PACING_NEEDED);
		sk->sk_max_pacing_rate = unlimited ? ~0UL : (unsigned long)(u32)val;
		if (sk->sk_pacing_rate > sk->sk_max_pacing_rate)
			sk->sk_pacing_rate = sk->sk_max_pacing_rate;
		return 0;
	}
	case SO_PRIORITY:
		sk->sk_priority = (u32)val;
		return 0;
	case SO_RCVLOWAT:
		if (val < 0)
			val = 0x7fffffff;
		sk->sk_rcvlowat = val ? val : 1;
		return 0;
	case SO_MARK:
		// Routes were chosen for the old mark.
		if (sk->sk_mark != (u32)val) {
			sk->sk_mark = (u32)val;
			sk_dst_reset(sk);
		}
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

// The IP, IPv6 and TCP levels come with those protocols' socket records.
u64 bpf_setsockopt(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	struct sock *sk = ((const struct bpf_sock_ops_kern *)ptr_of(r1))->sk;
	int level = (int)r2, optname = (int)r3, optlen = (int)r5;
	if (!sk_fullsock(sk))
		return ret_of(-EINVAL);
	if (level != SOL_SOCKET || optlen != (int)sizeof(int))
		return ret_of(-EINVAL);
	int val;
	memcpy(&val, ptr_of(r4), sizeof(val));
	return ret_of(sock_ops_set_socket_option(sk, optname, val));
}

// Picks the socket of the map's slot for this run, if it belongs to the packet's group;
// otherwise tells why not.
u64 sk_select_reuseport(u64 r1, u64 r2, u64 r3, u64, u64)
{
	auto *ctx = (struct reuseport_run_ctx *)ptr_of(r1);
	auto *map = (struct bpf_map *)ptr_of(r2);
	auto *sk = (struct sock *)map->ops->map_lookup_elem(map, ptr_of(r3));
	if (!sk)
		return ret_of(-ENOENT);
	auto *reuse = (struct sock_reuseport *)rcu_dereference(sk->sk_reuseport_cb);
	if (!reuse)
		return ret_of(-ENOENT);
	if (reuse->reuseport_id == ctx->reuseport_id) {
		ctx->selected_sk = sk;
		return 0;
	}
	// A group enters a map with its first socket: before that it has no id to match.
	if (!ctx->reuseport_id)
		return ret_of(-ENOENT);
	if (sk->sk_protocol != ctx->sk->sk_protocol)
		return ret_of(-EPROTOTYPE);
	if (sk->sk_family != ctx->sk->sk_family)
		return ret_of(-EAFNOSUPPORT);
	return ret_of(-EBADFD);
}

u64 sk_reuseport_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	const auto *ctx = (const struct reuseport_run_ctx *)ptr_of(r1);
	return bpf_skb_load_bytes((u64)(unsigned long)ctx->skb, r2, r3, r4, 0);
}

u64 sk_reuseport_load_bytes_relative(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	const auto *ctx = (const struct reuseport_run_ctx *)ptr_of(r1);
	return bpf_skb_load_bytes_relative((u64)(unsigned long)ctx->skb, r2, r3, r4, r5);
}

#define SOCK_PROTO(name, ...) const struct bpf_func_proto name##_proto = {.func = name, __VA_ARGS__}
extern "C" {
SOCK_PROTO(bpf_get_socket_cookie_sock_addr, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SOCK_PROTO(bpf_get_socket_cookie_sock_ops, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SOCK_PROTO(bpf_bind, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_PTR_TO_MEM,
	   .arg3_type = ARG_CONST_SIZE);
SOCK_PROTO(bpf_setsockopt, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	   .arg3_type = ARG_ANYTHING, .arg4_type = ARG_PTR_TO_MEM, .arg5_type = ARG_CONST_SIZE);
SOCK_PROTO(sk_select_reuseport, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX,
	   .arg2_type = ARG_CONST_MAP_PTR, .arg3_type = ARG_PTR_TO_MAP_KEY, .arg4_type = ARG_ANYTHING);
SOCK_PROTO(sk_reuseport_load_bytes, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX,
	   .arg2_type = ARG_ANYTHING, .arg3_type = ARG_PTR_TO_UNINIT_MEM, .arg4_type = ARG_CONST_SIZE);
SOCK_PROTO(sk_reuseport_load_bytes_relative, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX,
	   .arg2_type = ARG_ANYTHING, .arg3_type = ARG_PTR_TO_UNINIT_MEM, .arg4_type = ARG_CONST_SIZE,
	   .arg5_type = ARG_ANYTHING);
}
