// The socket-side program types as the verifier sees them: group programs on the addresses
// of binds, connects and datagrams, socket-operation programs on a connection's events, and
// reuseport programs choosing a group member for a packet. For each, the helpers it may
// call, the fields of its context and how an access becomes loads and stores of the kernel
// records behind it; and the kernel side of a reuseport selection run.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/filter_skb.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

#include "filter_internal.h"

using namespace bpf_net;

namespace {

#define SK_OFF(f) ((s16) __builtin_offsetof(struct sock, f))
#define SKC_OFF(f) SK_OFF(__sk_common.f)

// The word behind the transmit hash holds the type in its upper and the protocol in its
// second byte.
constexpr s16 kSkTypeWord = (s16)(__builtin_offsetof(struct sock, sk_txhash) + 4);

#define FIELD_OFF(s, f) ((int)__builtin_offsetof(struct s, f))
#define FIELD_END(s, f) (FIELD_OFF(s, f) + (int)sizeof(((struct s *)0)->f))
#define IN(s, off, f) within(off, FIELD_OFF(s, f), FIELD_END(s, f))

// Loads src->ptr_off into dst, then size bytes at field_off through it.
void load_nested(emitter &e, const struct bpf_insn *si, s16 ptr_off, u8 size, s16 field_off)
{
	e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, ptr_off));
	e(BPF_LDX_MEM(size, si->dst_reg, si->dst_reg, field_off));
}

// A register neither the context nor the value is in, for holding a nested pointer.
u8 scratch_reg(const struct bpf_insn *si)
{
	u8 reg = BPF_REG_9;
	while (reg == si->dst_reg || reg == si->src_reg)
		reg--;
	return reg;
}

// Stores src into size bytes at field_off of the record ctx->ptr_off points to; the scratch
// register lives in the context's spill slot meanwhile.
void store_nested(emitter &e, const struct bpf_insn *si, s16 ptr_off, u8 size, s16 field_off, s16 spill_off)
{
	u8 reg = scratch_reg(si);
	e(BPF_STX_MEM(BPF_DW, si->dst_reg, reg, spill_off));
	e(BPF_LDX_MEM(BPF_DW, reg, si->dst_reg, ptr_off));
	e(BPF_STX_MEM(size, reg, si->src_reg, field_off));
	e(BPF_LDX_MEM(BPF_DW, reg, si->dst_reg, spill_off));
}

// The type and protocol of a socket in dst, from the socket pointer already in dst.
void sock_type_from(emitter &e, u8 dst, bool protocol)
{
	e(BPF_LDX_MEM(BPF_W, dst, dst, kSkTypeWord));
	e(BPF_ALU32_IMM(BPF_AND, dst, protocol ? 0xff00 : (s32)0xffff0000));
	e(BPF_ALU32_IMM(BPF_RSH, dst, protocol ? 8 : 16));
}

/* ---- socket-address programs ---- */

#define SA_OFF(f) FIELD_OFF(bpf_sock_addr, f)
#define SAK_OFF(f) ((s16) __builtin_offsetof(struct bpf_sock_addr_kern, f))

bool attach_is(const struct bpf_prog *prog, u32 a, u32 b, u32 c, u32 d)
{
	u32 at = prog->expected_attach_type;
	return at == a || at == b || at == c || at == d;
}

// The attach types whose context carries each address field.
bool sock_addr_field_allowed(int off, const struct bpf_prog *prog)
{
	if (IN(bpf_sock_addr, off, user_ip4))
		return attach_is(prog, BPF_CGROUP_INET4_BIND, BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_UDP4_SENDMSG,
				 BPF_CGROUP_UDP4_RECVMSG);
	if (IN(bpf_sock_addr, off, user_ip6))
		return attach_is(prog, BPF_CGROUP_INET6_BIND, BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UDP6_SENDMSG,
				 BPF_CGROUP_UDP6_RECVMSG);
	if (IN(bpf_sock_addr, off, msg_src_ip4))
		return prog->expected_attach_type == BPF_CGROUP_UDP4_SENDMSG;
	if (IN(bpf_sock_addr, off, msg_src_ip6))
		return prog->expected_attach_type == BPF_CGROUP_UDP6_SENDMSG;
	return true;
}

bool sock_addr_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info)
{
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_sock_addr) || off % size)
		return false;
	bool address = IN(bpf_sock_addr, off, user_ip4) || IN(bpf_sock_addr, off, user_ip6) ||
		       IN(bpf_sock_addr, off, msg_src_ip4) || IN(bpf_sock_addr, off, msg_src_ip6);
	if (address) {
		if (!sock_addr_field_allowed(off, prog))
			return false;
		bool v6 = IN(bpf_sock_addr, off, user_ip6) || IN(bpf_sock_addr, off, msg_src_ip6);
		// Two words of an IPv6 address at once, both of one address.
		if (size == 8) {
			int start = IN(bpf_sock_addr, off, user_ip6) ? SA_OFF(user_ip6) : SA_OFF(msg_src_ip6);
			return v6 && off + 8 <= start + 16;
		}
		if (type == BPF_WRITE)
			return size == 4;
		info->ctx_field_size = 4;
		return narrow_read_ok(size);
	}
	if (IN(bpf_sock_addr, off, user_port))
		return size == 4;
	if (IN(bpf_sock_addr, off, sk)) {
		if (type == BPF_WRITE || size != 8)
			return false;
		info->reg_type = PTR_TO_SOCKET;
		return true;
	}
	// The padding in front of sk is no field.
	if (type == BPF_WRITE || within(off, FIELD_END(bpf_sock_addr, msg_src_ip6), SA_OFF(sk)))
		return false;
	return size == 4;
}

u32 sock_addr_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				 struct bpf_prog *, u32 *target_size)
{
	emitter e{insn_buf};
	int off = si->off;
	u8 size = (u8)BPF_SIZE(si->code);
	*target_size = 4;
	// The address fields go through the caller's address or the message's source.
	s16 ptr = 0, at = -1;
	if (IN(bpf_sock_addr, off, user_ip4)) {
		ptr = SAK_OFF(uaddr);
		at = (s16)(__builtin_offsetof(struct sockaddr_in, sin_addr) + (off - SA_OFF(user_ip4)));
	} else if (IN(bpf_sock_addr, off, user_ip6)) {
		ptr = SAK_OFF(uaddr);
		at = (s16)(__builtin_offsetof(struct sockaddr_in6, sin6_addr) + (off - SA_OFF(user_ip6)));
	} else if (IN(bpf_sock_addr, off, msg_src_ip4)) {
		ptr = SAK_OFF(t_ctx);
		at = (s16)(off - SA_OFF(msg_src_ip4));
	} else if (IN(bpf_sock_addr, off, msg_src_ip6)) {
		ptr = SAK_OFF(t_ctx);
		at = (s16)(off - SA_OFF(msg_src_ip6));
	} else if (off == SA_OFF(user_port)) {
		// Both families keep the port at the same place, 16 bits in network order.
		ptr = SAK_OFF(uaddr);
		at = (s16) __builtin_offsetof(struct sockaddr_in, sin_port);
		size = BPF_H;
	}
	if (at >= 0) {
		if (type == BPF_WRITE)
			store_nested(e, si, ptr, size, at, SAK_OFF(tmp_reg));
		else
			load_nested(e, si, ptr, size, at);
		*target_size = size == BPF_H ? 2 : size == BPF_DW ? 8 : 4;
		return (u32)(e.p - insn_buf);
	}
	switch (off) {
	case SA_OFF(user_family):
		load_nested(e, si, SAK_OFF(uaddr), BPF_H, (s16) __builtin_offsetof(struct sockaddr, sa_family));
		*target_size = 2;
		break;
	case SA_OFF(family):
		load_nested(e, si, SAK_OFF(sk), BPF_H, SKC_OFF(skc_family));
		*target_size = 2;
		break;
	case SA_OFF(type):
	case SA_OFF(protocol):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, SAK_OFF(sk)));
		sock_type_from(e, si->dst_reg, off == SA_OFF(protocol));
		break;
	case SA_OFF(sk):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, SAK_OFF(sk)));
		*target_size = 8;
		break;
	default:
		return 0;
	}
	return (u32)(e.p - insn_buf);
}

/* ---- socket-operation programs ---- */

#define SO_OFF(f) FIELD_OFF(bpf_sock_ops, f)
#define SOK_OFF(f) ((s16) __builtin_offsetof(struct bpf_sock_ops_kern, f))

// The connection counters of a TCP socket, which come with the TCP socket record.
bool sock_ops_tcp_field(int off)
{
	return within(off, SO_OFF(snd_cwnd), FIELD_END(bpf_sock_ops, bpf_sock_ops_cb_flags)) ||
	       within(off, SO_OFF(rtt_min), FIELD_END(bpf_sock_ops, sacked_out)) ||
	       within(off, SO_OFF(bytes_received), FIELD_END(bpf_sock_ops, bytes_acked));
}

bool sock_ops_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			      struct bpf_insn_access_aux *info)
{
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_sock_ops) || off % size)
		return false;
	if (sock_ops_tcp_field(off))
		return false;
	if (type == BPF_WRITE)
		return (off == SO_OFF(reply) || off == SO_OFF(sk_txhash)) && size == 4;
	if (IN(bpf_sock_ops, off, sk)) {
		if (off != SO_OFF(sk) || size != 8)
			return false;
		info->reg_type = PTR_TO_SOCKET_OR_NULL;
		return true;
	}
	return size == 4 && !within(off, FIELD_END(bpf_sock_ops, sk_txhash), SO_OFF(bytes_received));
}

// dst = the socket's field when the context's socket is a full one, else 0. With dst the
// context register itself, the full-socket test needs another register, spilled around it.
void load_full_sock_field(emitter &e, const struct bpf_insn *si, u8 size, s16 field, bool pointer_only)
{
	u8 dst = si->dst_reg, ctx = si->src_reg;
	if (dst != ctx) {
		e(BPF_LDX_MEM(BPF_W, dst, ctx, SOK_OFF(is_fullsock)));
		e(BPF_JMP_IMM(BPF_JEQ, dst, 0, pointer_only ? 1 : 2));
		e(BPF_LDX_MEM(BPF_DW, dst, ctx, SOK_OFF(sk)));
		if (!pointer_only)
			e(BPF_LDX_MEM(size, dst, dst, field));
		return;
	}
	u8 reg = scratch_reg(si);
	e(BPF_STX_MEM(BPF_DW, ctx, reg, SOK_OFF(temp)));
	e(BPF_LDX_MEM(BPF_W, reg, ctx, SOK_OFF(is_fullsock)));
	e(BPF_JMP_IMM(BPF_JNE, reg, 0, 3));
	e(BPF_LDX_MEM(BPF_DW, reg, ctx, SOK_OFF(temp)));
	e(BPF_MOV64_IMM(dst, 0));
	e(BPF_JMP_IMM(BPF_JA, 0, 0, pointer_only ? 2 : 3));
	e(BPF_LDX_MEM(BPF_DW, reg, ctx, SOK_OFF(temp)));
	e(BPF_LDX_MEM(BPF_DW, dst, ctx, SOK_OFF(sk)));
	if (!pointer_only)
		e(BPF_LDX_MEM(size, dst, dst, field));
}

u32 sock_ops_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				struct bpf_prog *, u32 *target_size)
{
	emitter e{insn_buf};
	int off = si->off;
	*target_size = 4;
	if (within(off, SO_OFF(args), FIELD_END(bpf_sock_ops, args))) {
		s16 at = (s16)(SOK_OFF(args) + (off - SO_OFF(args)));
		if (type == BPF_WRITE)
			e(BPF_STX_MEM(BPF_W, si->dst_reg, si->src_reg, at));
		else
			e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, at));
		return (u32)(e.p - insn_buf);
	}
	if (IN(bpf_sock_ops, off, remote_ip6) || IN(bpf_sock_ops, off, local_ip6)) {
		bool remote = IN(bpf_sock_ops, off, remote_ip6);
		s16 f = remote ? SKC_OFF(skc_v6_daddr) : SKC_OFF(skc_v6_rcv_saddr);
		int base = remote ? SO_OFF(remote_ip6) : SO_OFF(local_ip6);
		load_nested(e, si, SOK_OFF(sk), BPF_W, (s16)(f + (off - base)));
		return (u32)(e.p - insn_buf);
	}
	switch (off) {
	case SO_OFF(op):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SOK_OFF(op)));
		break;
	case SO_OFF(family):
		load_nested(e, si, SOK_OFF(sk), BPF_H, SKC_OFF(skc_family));
		*target_size = 2;
		break;
	case SO_OFF(remote_ip4):
		load_nested(e, si, SOK_OFF(sk), BPF_W, SKC_OFF(skc_daddr));
		break;
	case SO_OFF(local_ip4):
		load_nested(e, si, SOK_OFF(sk), BPF_W, SKC_OFF(skc_rcv_saddr));
		break;
	case SO_OFF(remote_port):
		load_nested(e, si, SOK_OFF(sk), BPF_H, SKC_OFF(skc_dport));
		e(BPF_ALU32_IMM(BPF_LSH, si->dst_reg, 16));
		break;
	case SO_OFF(local_port):
		load_nested(e, si, SOK_OFF(sk), BPF_H, SKC_OFF(skc_num));
		*target_size = 2;
		break;
	case SO_OFF(is_fullsock):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SOK_OFF(is_fullsock)));
		break;
	case SO_OFF(state):
		load_nested(e, si, SOK_OFF(sk), BPF_B, SKC_OFF(skc_state));
		*target_size = 1;
		break;
	case SO_OFF(sk_txhash):
		if (type == BPF_WRITE) {
			// Only a full socket has a transmit hash to set.
			u8 reg = scratch_reg(si);
			e(BPF_STX_MEM(BPF_DW, si->dst_reg, reg, SOK_OFF(temp)));
			e(BPF_LDX_MEM(BPF_W, reg, si->dst_reg, SOK_OFF(is_fullsock)));
			e(BPF_JMP_IMM(BPF_JEQ, reg, 0, 2));
			e(BPF_LDX_MEM(BPF_DW, reg, si->dst_reg, SOK_OFF(sk)));
			e(BPF_STX_MEM(BPF_W, reg, si->src_reg, SK_OFF(sk_txhash)));
			e(BPF_LDX_MEM(BPF_DW, reg, si->dst_reg, SOK_OFF(temp)));
		} else {
			load_full_sock_field(e, si, BPF_W, SK_OFF(sk_txhash), false);
		}
		break;
	case SO_OFF(sk):
		load_full_sock_field(e, si, BPF_DW, 0, true);
		*target_size = 8;
		break;
	default:
		return 0;
	}
	return (u32)(e.p - insn_buf);
}

/* ---- reuseport selection programs ---- */

#define RP_OFF(f) FIELD_OFF(sk_reuseport_md, f)
#define RPK_OFF(f) ((s16) __builtin_offsetof(struct reuseport_run_ctx, f))

bool sk_reuseport_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
				  struct bpf_insn_access_aux *info)
{
	if (type == BPF_WRITE || off < 0 || size <= 0 || off + size > FIELD_END(sk_reuseport_md, hash) || off % size)
		return false;
	switch (off) {
	case RP_OFF(data):
		info->reg_type = PTR_TO_PACKET;
		return size == 8;
	case RP_OFF(data_end):
		info->reg_type = PTR_TO_PACKET_END;
		return size == 8;
	case RP_OFF(hash):
		return size == 4;
	default:
		break;
	}
	if (IN(sk_reuseport_md, off, data) || IN(sk_reuseport_md, off, data_end) || IN(sk_reuseport_md, off, hash))
		return false;
	// The protocol is 16 bits: no single byte of it.
	if (IN(sk_reuseport_md, off, eth_protocol) && size < 2)
		return false;
	info->ctx_field_size = 4;
	return narrow_read_ok(size);
}

u32 sk_reuseport_convert_ctx_access(enum bpf_access_type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				    struct bpf_prog *, u32 *target_size)
{
	emitter e{insn_buf};
	*target_size = 4;
	switch (si->off) {
	case RP_OFF(data):
		load_nested(e, si, RPK_OFF(skb), BPF_DW, (s16) __builtin_offsetof(struct sk_buff, data));
		*target_size = 8;
		break;
	case RP_OFF(data_end):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, RPK_OFF(data_end)));
		*target_size = 8;
		break;
	case RP_OFF(len):
		load_nested(e, si, RPK_OFF(skb), BPF_W, (s16) __builtin_offsetof(struct sk_buff, len));
		break;
	case RP_OFF(eth_protocol):
		load_nested(e, si, RPK_OFF(skb), BPF_H, (s16) __builtin_offsetof(struct sk_buff, protocol));
		*target_size = 2;
		break;
	case RP_OFF(ip_protocol):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, RPK_OFF(sk)));
		sock_type_from(e, si->dst_reg, true);
		break;
	case RP_OFF(bind_inany):
		e(BPF_LDX_MEM(BPF_B, si->dst_reg, si->src_reg, RPK_OFF(bind_inany)));
		*target_size = 1;
		break;
	case RP_OFF(hash):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, RPK_OFF(hash)));
		break;
	default:
		return 0;
	}
	return (u32)(e.p - insn_buf);
}

/* ---- helper sets ---- */

// The group's storage and the socket's, which both socket-side group types have, over the
// base set.
const struct bpf_func_proto *sock_storage_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_get_local_storage:
		return &bpf_get_local_storage_proto;
	case BPF_FUNC_sk_storage_get:
		return &bpf_sk_storage_get_proto;
	case BPF_FUNC_sk_storage_delete:
		return &bpf_sk_storage_delete_proto;
	default:
		return base_func_proto(func_id);
	}
}

// The socket look-ups and their release join these sets with IPv4's tables.
const struct bpf_func_proto *sock_addr_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_get_current_uid_gid:
		return &bpf_get_current_uid_gid_proto;
	case BPF_FUNC_get_socket_cookie:
		return &bpf_get_socket_cookie_sock_addr_proto;
	case BPF_FUNC_bind:
		// Only before a connect may a program choose the local address.
		if (prog->expected_attach_type == BPF_CGROUP_INET4_CONNECT ||
		    prog->expected_attach_type == BPF_CGROUP_INET6_CONNECT)
			return &bpf_bind_proto;
		return nullptr;
	default:
		return sock_storage_func_proto(func_id);
	}
}

// Reading options, the callback flags and the TCP view come with the TCP socket; the
// socket-map updates with socket maps (until then no prototype, so no call passes).
const struct bpf_func_proto *sock_ops_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case BPF_FUNC_setsockopt:
		return &bpf_setsockopt_proto;
	case BPF_FUNC_get_socket_cookie:
		return &bpf_get_socket_cookie_sock_ops_proto;
	default:
		return sock_storage_func_proto(func_id);
	}
}

// Only these three: a selection program sees no map, time or CPU helpers.
const struct bpf_func_proto *sk_reuseport_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case BPF_FUNC_sk_select_reuseport:
		return &sk_select_reuseport_proto;
	case BPF_FUNC_skb_load_bytes:
		return &sk_reuseport_load_bytes_proto;
	case BPF_FUNC_skb_load_bytes_relative:
		return &sk_reuseport_load_bytes_relative_proto;
	default:
		return nullptr;
	}
}

} // namespace

const struct bpf_verifier_ops cg_sock_addr_verifier_ops = {
	.get_func_proto = sock_addr_func_proto,
	.is_valid_access = sock_addr_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sock_addr_convert_ctx_access,
};

const struct bpf_verifier_ops sock_ops_verifier_ops = {
	.get_func_proto = sock_ops_func_proto,
	.is_valid_access = sock_ops_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sock_ops_convert_ctx_access,
};

const struct bpf_verifier_ops sk_reuseport_verifier_ops = {
	.get_func_proto = sk_reuseport_func_proto,
	.is_valid_access = sk_reuseport_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sk_reuseport_convert_ctx_access,
};

const struct bpf_prog_ops cg_sock_addr_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops sock_ops_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops sk_reuseport_prog_ops = {.test_run = nullptr};

/* ---- reuseport selection ---- */

struct sock *bpf_run_sk_reuseport(struct sock_reuseport *reuse, struct sock *sk, struct bpf_prog *prog,
				  struct sk_buff *skb, u32 hash)
{
	struct reuseport_run_ctx ctx = {};
	ctx.skb = skb;
	ctx.sk = sk;
	ctx.selected_sk = nullptr;
	ctx.data_end = skb->data + skb_headlen(skb);
	ctx.hash = hash;
	ctx.reuseport_id = reuse->reuseport_id;
	ctx.bind_inany = reuse->bind_inany;
	u32 action = BPF_PROG_RUN(prog, &ctx);
	return action == SK_PASS ? ctx.selected_sk : (struct sock *)ERR_PTR(-ECONNREFUSED);
}
