// Context accesses and test runs of the networking program types. An input whose first
// byte is even is a list of (program type, attach type, offset, size and direction) tuples:
// every access a type's is_valid_access accepts is rewritten by its convert_ctx_access
// (narrowed as the verifier narrows), the rewrite runs on the test interpreter against
// poisoned kernel objects, and a load must give the named field at the stated width and
// change nothing, a store must change the named field's bytes only. An odd first byte makes
// a BPF_PROG_TEST_RUN request (program type, sizes, data, context bytes, repeat count) for
// the packet, XDP and flow-dissector runs: it ends in success or one of the run's errors, and
// every buffer, packet and throw-away socket is freed. With the low two bits 3 it is a run of
// socket-local storage operations (updates with flags, lookups and deletes by descriptor,
// the get helper) over three maps and two sockets, held to a model; closing the maps takes
// every value off the sockets and gives back every option-memory charge.
#include <cstring>
#include <map>
#include <vector>

#include "../../kernel/bpf/tests/bpf_call.h"
#include "../../kernel/bpf/tests/bpf_interp.h"
#include "../../kernel/bpf/tests/btf_blob.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "../../net/core/tests/net_fixture.h"
#include "../../net/core/tests/sock_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/file.h>
#include <ombri/filter_skb.h>
#include <ombri/net.h>
#include <ombri/netdevice.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/vmalloc.h>
#include <ombri/xdp.h>
#include <ombri/bpf-cgroup.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/in6.h>

namespace {

// The kernel object behind each context.
enum ctx_kind { CTX_SKB, CTX_SOCK, CTX_FLOW, CTX_XDP, CTX_SOCK_ADDR, CTX_SOCK_OPS, CTX_REUSEPORT };

struct net_type {
	u32 type;
	u32 attach;
	ctx_kind kind;
};
const net_type kTypes[] = {
	{BPF_PROG_TYPE_SOCKET_FILTER, 0, CTX_SKB},
	{BPF_PROG_TYPE_SCHED_CLS, 0, CTX_SKB},
	{BPF_PROG_TYPE_SCHED_ACT, 0, CTX_SKB},
	{BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, CTX_SKB},
	{BPF_PROG_TYPE_LWT_IN, 0, CTX_SKB},
	{BPF_PROG_TYPE_LWT_XMIT, 0, CTX_SKB},
	{BPF_PROG_TYPE_SK_SKB, 0, CTX_SKB},
	{BPF_PROG_TYPE_FLOW_DISSECTOR, 0, CTX_FLOW},
	{BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, CTX_SOCK},
	{BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET4_POST_BIND, CTX_SOCK},
	{BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET6_POST_BIND, CTX_SOCK},
	{BPF_PROG_TYPE_XDP, 0, CTX_XDP},
	{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_CONNECT, CTX_SOCK_ADDR},
	{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP4_SENDMSG, CTX_SOCK_ADDR},
	{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP6_SENDMSG, CTX_SOCK_ADDR},
	{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET6_BIND, CTX_SOCK_ADDR},
	{BPF_PROG_TYPE_SOCK_OPS, 0, CTX_SOCK_OPS},
	{BPF_PROG_TYPE_SK_REUSEPORT, 0, CTX_REUSEPORT},
};
constexpr size_t kNumTypes = sizeof(kTypes) / sizeof(kTypes[0]);

// The kernel objects a rewrite may reach, every byte set from the input.
struct objects {
	struct sk_buff skb;
	struct sock sk;
	struct net_device dev;
	u8 head[1024] __attribute__((aligned(64)));
	struct bpf_flow_dissector fd;
	struct bpf_flow_keys keys;
	struct xdp_buff xdp;
	struct xdp_rxq_info rxq;
	struct bpf_sock_addr_kern sa;
	struct sockaddr_in6 uaddr;
	struct in6_addr msg_src;
	struct bpf_sock_ops_kern so;
	struct reuseport_run_ctx rp;
};

objects *obj, *before;

void poison(objects *o, const uint8_t *data, size_t size)
{
	auto *p = (u8 *)o;
	for (size_t i = 0; i < sizeof(*o); i++)
		p[i] = (u8)(data[i % size] ^ (i * 131));
	o->skb.sk = &o->sk;
	// Traffic control reads the device without a test: its packets always have one.
	o->skb.dev = &o->dev;
	o->skb.head = o->head;
	o->skb.end = (unsigned int)(o->skb.end % (sizeof(o->head) - sizeof(struct skb_shared_info)));
	o->skb.data = o->head + (o->skb.data_len % 64);
	o->fd.flow_keys = &o->keys;
	o->xdp.rxq = &o->rxq;
	o->rxq.dev = &o->dev;
	o->sa.sk = &o->sk;
	o->sa.uaddr = (struct sockaddr *)&o->uaddr;
	o->sa.t_ctx = &o->msg_src;
	o->so.sk = &o->sk;
	o->rp.skb = &o->skb;
	o->rp.sk = &o->sk;
}

// The user record of each context and the kernel object a program's r1 points to.
int ctx_size(ctx_kind k)
{
	switch (k) {
	case CTX_SOCK:
		return (int)sizeof(struct bpf_sock);
	case CTX_XDP:
		return (int)sizeof(struct xdp_md);
	case CTX_SOCK_ADDR:
		return (int)sizeof(struct bpf_sock_addr);
	case CTX_SOCK_OPS:
		return (int)sizeof(struct bpf_sock_ops);
	case CTX_REUSEPORT:
		return (int)sizeof(struct sk_reuseport_md);
	default:
		return (int)sizeof(struct __sk_buff);
	}
}

const void *ctx_object(ctx_kind k)
{
	switch (k) {
	case CTX_SOCK:
		return &obj->sk;
	case CTX_FLOW:
		return &obj->fd;
	case CTX_XDP:
		return &obj->xdp;
	case CTX_SOCK_ADDR:
		return &obj->sa;
	case CTX_SOCK_OPS:
		return &obj->so;
	case CTX_REUSEPORT:
		return &obj->rp;
	default:
		return &obj->skb;
	}
}

// The bytes of the kernel object an access to a context field must stay inside, or none.
struct span {
	const void *at;
	size_t len;
};

u64 read_le(const void *p, size_t n)
{
	u64 v = 0;
	memcpy(&v, p, n);
	return v;
}

#define SKB_F(f) span{&obj->skb.f, sizeof(obj->skb.f)}
#define CB_F(f) span{&((struct bpf_skb_data_end *)obj->skb.cb)->f, sizeof(((struct bpf_skb_data_end *)0)->f)}
#define IN_CTX(off, s, f) ((off) >= (int)__builtin_offsetof(s, f) && (off) < (int)(__builtin_offsetof(s, f) + sizeof(((s *)0)->f)))

// Writable fields of the packet context and where their stores land.
span skb_store_target(int off, int size, u32 type)
{
	if (IN_CTX(off, struct __sk_buff, cb)) {
		size_t base = type == BPF_PROG_TYPE_SK_SKB ? SK_SKB_CB_DATA_OFF : __builtin_offsetof(struct qdisc_skb_cb, data);
		return {obj->skb.cb + base + (off - __builtin_offsetof(struct __sk_buff, cb)), (size_t)size};
	}
	switch (off) {
	case __builtin_offsetof(struct __sk_buff, mark):
		return SKB_F(mark);
	case __builtin_offsetof(struct __sk_buff, priority):
		return SKB_F(priority);
	case __builtin_offsetof(struct __sk_buff, queue_mapping):
		return SKB_F(queue_mapping);
	case __builtin_offsetof(struct __sk_buff, tc_index):
		return SKB_F(tc_index);
	case __builtin_offsetof(struct __sk_buff, tc_classid):
		return CB_F(qdisc_cb.tc_classid);
	case __builtin_offsetof(struct __sk_buff, tstamp):
		return SKB_F(tstamp);
	default:
		return {nullptr, 0};
	}
}

span sock_store_target(int off)
{
	switch (off) {
	case __builtin_offsetof(struct bpf_sock, bound_dev_if):
		return {&obj->sk.sk_bound_dev_if, 4};
	case __builtin_offsetof(struct bpf_sock, mark):
		return {&obj->sk.sk_mark, 4};
	case __builtin_offsetof(struct bpf_sock, priority):
		return {&obj->sk.sk_priority, 4};
	default:
		return {nullptr, 0};
	}
}

// The address program's stores land in the caller's address or the message's source; its
// scratch register passes through the context's spill slot on the way.
span sock_addr_store_target(int off, int size)
{
#define SA_IN(f) IN_CTX(off, struct bpf_sock_addr, f)
	size_t rel;
	if (SA_IN(user_ip4))
		return {(u8 *)&obj->uaddr + 4 + (off - __builtin_offsetof(struct bpf_sock_addr, user_ip4)), (size_t)size};
	if (SA_IN(user_ip6)) {
		rel = (size_t)off - __builtin_offsetof(struct bpf_sock_addr, user_ip6);
		return {(u8 *)&obj->uaddr.sin6_addr + rel, (size_t)size};
	}
	if (SA_IN(user_port))
		return {&obj->uaddr.sin6_port, 2};
	if (SA_IN(msg_src_ip4))
		return {&obj->msg_src, 4};
	if (SA_IN(msg_src_ip6)) {
		rel = (size_t)off - __builtin_offsetof(struct bpf_sock_addr, msg_src_ip6);
		return {(u8 *)&obj->msg_src + rel, (size_t)size};
	}
#undef SA_IN
	return {nullptr, 0};
}

span sock_ops_store_target(int off)
{
	if (off == (int)__builtin_offsetof(struct bpf_sock_ops, reply))
		return {&obj->so.reply, 4};
	// Only a full socket's transmit hash changes.
	if (off == (int)__builtin_offsetof(struct bpf_sock_ops, sk_txhash))
		return obj->so.is_fullsock ? span{&obj->sk.sk_txhash, 4} : span{&obj->so.temp, 0};
	return {nullptr, 0};
}

bpf_test::interp *vm;

u64 run(const std::vector<struct bpf_insn> &p, const void *ctx)
{
	static struct bpf_prog *prog = (struct bpf_prog *)kzalloc(bpf_prog_size(64), GFP_KERNEL);
	FUZZ_CHECK(p.size() <= 64);
	prog->len = (u32)p.size();
	memcpy(prog->insnsi, p.data(), p.size() * sizeof(struct bpf_insn));
	u64 r = vm->run(prog, ctx);
	FUZZ_CHECK_MSG(!vm->error, "interpreter: %s", vm->error);
	return r;
}

int bytes_of(u8 size_code)
{
	return size_code == BPF_B ? 1 : size_code == BPF_H ? 2 : size_code == BPF_W ? 4 : 8;
}

void one_access(const uint8_t *t, const uint8_t *data, size_t size)
{
	const net_type &nt = kTypes[t[0] % kNumTypes];
	const struct bpf_verifier_ops *ops = bpf_verifier_ops_table[nt.type];
	FUZZ_CHECK(ops);
	static const u8 codes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
	u8 code = codes[t[3] & 3];
	int sz = bytes_of(code);
	bool store = t[3] & 4;
	int off = t[2] - (int)(t[1] & 7);
	static struct bpf_prog *prog = (struct bpf_prog *)kzalloc(bpf_prog_size(1), GFP_KERNEL);
	prog->type = nt.type;
	prog->expected_attach_type = (enum bpf_attach_type)nt.attach;
	prog->cb_access = 0;
	struct bpf_insn_access_aux info = {.reg_type = SCALAR_VALUE, .ctx_field_size = 0};
	if (!ops->is_valid_access(off, sz, store ? BPF_WRITE : BPF_READ, prog, &info))
		return;
	FUZZ_CHECK_MSG(off >= 0 && off + sz <= ctx_size(nt.kind),
		       "type %u accepts %d bytes at %d", nt.type, sz, off);
	// As the verifier narrows: a smaller read of a wider field loads the field and shifts.
	struct bpf_insn si = store ? BPF_STX_MEM(code, BPF_REG_1, BPF_REG_2, (s16)off)
				   : BPF_LDX_MEM(code, BPF_REG_0, BPF_REG_1, (s16)off);
	bool narrow = !store && info.ctx_field_size && sz < info.ctx_field_size;
	int field = info.ctx_field_size;
	if (narrow) {
		int def = field >= 8 ? 8 : field;
		si.off = (s16)(off & ~(def - 1));
		si.code = (u8)(BPF_LDX | BPF_MEM | (def == 8 ? BPF_DW : def == 4 ? BPF_W : BPF_H));
	}
	struct bpf_insn buf[32];
	u32 target = 0;
	u32 cnt = ops->convert_ctx_access(store ? BPF_WRITE : BPF_READ, &si, buf, prog, &target);
	FUZZ_CHECK_MSG(cnt > 0 && cnt < 32, "type %u rewrote off %d into %u instructions", nt.type, off, cnt);
	FUZZ_CHECK_MSG(!info.ctx_field_size || target, "type %u off %d without a target size", nt.type, off);
	std::vector<struct bpf_insn> p;
	u64 value = read_le(data + (size_t)t[1] % size, 1) * 0x0101010101010101ULL;
	if (store) {
		struct bpf_insn ld[2] = {BPF_LD_IMM64(BPF_REG_2, value)};
		p.push_back(ld[0]);
		p.push_back(ld[1]);
	}
	p.insert(p.end(), buf, buf + cnt);
	if (narrow && (int)target > sz) {
		u32 shift = (u32)(off & (field - 1)) * 8;
		if (shift)
			p.push_back(BPF_ALU32_IMM(BPF_RSH, BPF_REG_0, (s32)shift));
		p.push_back(BPF_ALU32_IMM(BPF_AND, BPF_REG_0, (s32)(sz == 4 ? 0xffffffffU : (1U << (sz * 8)) - 1)));
	}
	if (store)
		p.push_back(BPF_MOV64_IMM(BPF_REG_0, 0));
	p.push_back(BPF_EXIT_INSN());
	poison(obj, data, size);
	memcpy(before, obj, sizeof(*obj));
	u64 r = run(p, ctx_object(nt.kind));
	bool skb_ctx = nt.kind == CTX_SKB, sock_ctx = nt.kind == CTX_SOCK;
	const u8 *a = (const u8 *)obj, *b = (const u8 *)before;
	if (!store) {
		FUZZ_CHECK_MSG(!memcmp(a, b, sizeof(*obj)), "a load of %d bytes at %d of type %u wrote memory", sz, off,
			       nt.type);
		// The interpreter's loads reach only real memory; pointer fields give the pointers.
		if (nt.kind == CTX_XDP) {
			const u64 want[] = {(u64)(unsigned long)obj->xdp.data, (u64)(unsigned long)obj->xdp.data_end,
					    (u64)(unsigned long)obj->xdp.data_meta, (u64)(u32)obj->dev.ifindex,
					    obj->rxq.queue_index};
			FUZZ_CHECK_MSG(r == want[off / 4], "xdp_md at %d gave %#llx", off, (unsigned long long)r);
		} else if (nt.type == BPF_PROG_TYPE_FLOW_DISSECTOR) {
			const void *want = off == (int)__builtin_offsetof(struct __sk_buff, flow_keys) ? (const void *)obj->fd.flow_keys
					   : off == (int)__builtin_offsetof(struct __sk_buff, data) ? obj->fd.data
												 : obj->fd.data_end;
			FUZZ_CHECK(r == (u64)(unsigned long)want);
		} else if (skb_ctx && off == (int)__builtin_offsetof(struct __sk_buff, len) && sz == 4) {
			FUZZ_CHECK(r == obj->skb.len);
		} else if (skb_ctx && off == (int)__builtin_offsetof(struct __sk_buff, data)) {
			FUZZ_CHECK(r == (u64)(unsigned long)obj->skb.data);
		} else if (skb_ctx && off == (int)__builtin_offsetof(struct __sk_buff, mark) && sz == 4) {
			FUZZ_CHECK(r == obj->skb.mark);
		} else if (nt.kind == CTX_SOCK_OPS && off == (int)__builtin_offsetof(struct bpf_sock_ops, sk)) {
			FUZZ_CHECK(r == (obj->so.is_fullsock ? (u64)(unsigned long)&obj->sk : 0));
		} else if (nt.kind == CTX_REUSEPORT && off == (int)__builtin_offsetof(struct sk_reuseport_md, hash)) {
			FUZZ_CHECK(r == obj->rp.hash);
		} else if (nt.kind == CTX_SOCK_ADDR && off == (int)__builtin_offsetof(struct bpf_sock_addr, user_port)) {
			FUZZ_CHECK(r == obj->uaddr.sin6_port);
		} else if (sock_ctx && off == (int)__builtin_offsetof(struct bpf_sock, state) && sz == 4) {
			FUZZ_CHECK(r == obj->sk.sk_state);
		}
		if (target && target < 8 && (!narrow || (int)target <= sz))
			FUZZ_CHECK_MSG(r < (1ULL << (target * 8)) || (si.off == (s16) __builtin_offsetof(struct __sk_buff, remote_port)),
				       "a %u-byte field of type %u gave %#llx", target, nt.type, (unsigned long long)r);
		return;
	}
	span want = {nullptr, 0}, spill = {nullptr, 0};
	switch (nt.kind) {
	case CTX_SOCK:
		want = sock_store_target(off);
		break;
	case CTX_SKB:
		want = skb_store_target(off, sz, nt.type);
		break;
	case CTX_SOCK_ADDR:
		want = sock_addr_store_target(off, sz);
		spill = {&obj->sa.tmp_reg, sizeof(obj->sa.tmp_reg)};
		break;
	case CTX_SOCK_OPS:
		want = sock_ops_store_target(off);
		spill = {&obj->so.temp, sizeof(obj->so.temp)};
		break;
	default:
		break;
	}
	FUZZ_CHECK_MSG(want.at, "type %u stores at %d, which has no target", nt.type, off);
	size_t lo = (size_t)((const u8 *)want.at - a), hi = lo + want.len;
	size_t slo = spill.at ? (size_t)((const u8 *)spill.at - a) : 0, shi = slo + spill.len;
	for (size_t i = 0; i < sizeof(*obj); i++)
		if (a[i] != b[i])
			FUZZ_CHECK_MSG((i >= lo && i < hi) || (i >= slo && i < shi),
				       "a store at %d of type %u changed byte %zu, outside [%zu, %zu)", off, nt.type, i, lo, hi);
}

/* ---- test runs ---- */

// Frees an earlier input left to work items and grace periods happen before a watch opens.
// Rounds of work items, grace periods and vmalloc's lazy returns until one changes nothing
// (an earlier input's task may still be going away).
void flush_deferred()
{
	flush_delayed_fput();
	flush_scheduled_work();
	rcu_barrier();
	flush_scheduled_work();
	vm_unmap_aliases();
}

void settle_before_watch()
{
	for (int round = 0; round < 8; round++) {
		fuzz::heap_watch probe;
		flush_deferred();
		bool stable = probe.settled();
		probe.discard();
		if (stable)
			return;
	}
}


const u32 kRunTypes[] = {BPF_PROG_TYPE_SOCKET_FILTER, BPF_PROG_TYPE_SCHED_CLS, BPF_PROG_TYPE_CGROUP_SKB,
			 BPF_PROG_TYPE_LWT_IN, BPF_PROG_TYPE_FLOW_DISSECTOR, BPF_PROG_TYPE_XDP};
constexpr u32 kNumRunTypes = sizeof(kRunTypes) / sizeof(kRunTypes[0]);

bool run_error_allowed(long r)
{
	switch (-r) {
	case 0:
	case EINVAL:
	case ENOSPC:
	case EFAULT:
	case E2BIG:
		return true;
	default:
		return false;
	}
}

u32 interp_prog_run(const struct bpf_prog *prog, const void *ctx)
{
	u64 r = vm->run(prog, ctx);
	FUZZ_CHECK_MSG(!vm->error, "interpreter: %s", vm->error);
	return (u32)r;
}

u64 interp_call(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	auto fn = (u64(*)(u64, u64, u64, u64, u64))((unsigned long)__bpf_call_base + (long)imm);
	return fn(r1, r2, r3, r4, r5);
}

void one_run(bpf_call_test::bpf_call &c, const uint8_t *data, size_t size)
{
	u32 type = kRunTypes[data[1] % kNumRunTypes];
	// Reads its length or the first data word, so every run touches the packet.
	std::vector<struct bpf_insn> p;
	if (type == BPF_PROG_TYPE_FLOW_DISSECTOR)
		p = {BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, (s16) __builtin_offsetof(struct __sk_buff, flow_keys)),
		     BPF_LDX_MEM(BPF_H, BPF_REG_3, BPF_REG_2, 0), BPF_STX_MEM(BPF_H, BPF_REG_2, BPF_REG_3, 2),
		     BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
	else if (type == BPF_PROG_TYPE_XDP)
		p = {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, (s16) __builtin_offsetof(struct xdp_md, rx_queue_index)),
		     BPF_ALU64_IMM(BPF_AND, BPF_REG_0, 1), BPF_EXIT_INSN()};
	else
		p = {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, (s16) __builtin_offsetof(struct __sk_buff, len)),
		     BPF_ALU64_IMM(BPF_AND, BPF_REG_0, 1), BPF_EXIT_INSN()};
	auto u = c.um.alloc<struct bpf_insn>(p.size());
	memcpy(u.k, p.data(), p.size() * sizeof(struct bpf_insn));
	union bpf_attr a = {};
	a.prog_type = type;
	a.insn_cnt = (u32)p.size();
	a.insns = (u64)(unsigned long)u.u;
	a.expected_attach_type = type == BPF_PROG_TYPE_CGROUP_SKB ? BPF_CGROUP_INET_INGRESS : 0;
	long fd = c.run(BPF_PROG_LOAD, a);
	FUZZ_CHECK_MSG(fd >= 0, "loading type %u gave %ld", type, fd);
	u32 data_size = (u32)read_le(data + 2, 2) % 4400;
	u32 ctx_size = data[4] % 2 ? (u32)data[5] % 240 : 0;
	auto in = c.um.alloc<u8>(4400);
	auto ctx_in = c.um.alloc<u8>(240);
	auto out = c.um.alloc<u8>(4400);
	auto ctx_out = c.um.alloc<u8>(240);
	for (u32 i = 0; i < data_size; i++)
		in.k[i] = data[(6 + i) % size];
	for (u32 i = 0; i < ctx_size; i++)
		ctx_in.k[i] = (data[7] & 1) ? data[(8 + i) % size] : (i >= 32 && i < 36 && data[(8 + i) % size] & 1 ? 1 : 0);
	union bpf_attr t = {};
	t.test.prog_fd = (u32)fd;
	t.test.data_in = (u64)(unsigned long)(u8 *)in;
	t.test.data_size_in = data_size;
	t.test.data_out = (data[4] & 2) ? (u64)(unsigned long)(u8 *)out : 0;
	t.test.data_size_out = (data[4] & 4) ? (u32)data[6] * 16 : 0;
	t.test.repeat = data[4] >> 5;
	if (ctx_size) {
		t.test.ctx_in = (u64)(unsigned long)(u8 *)ctx_in;
		t.test.ctx_size_in = ctx_size;
	}
	if (data[4] & 8) {
		t.test.ctx_out = (u64)(unsigned long)(u8 *)ctx_out;
		t.test.ctx_size_out = (u32)data[7] % 240 + 1;
	}
	// A first identical run leaves the caches it draws on as the watched one will find and
	// leave them (a slab it empties may go back to the pages or stay).
	long first = c.run(BPF_PROG_TEST_RUN, t);
	FUZZ_CHECK_MSG(run_error_allowed(first), "a run of type %u gave %ld", type, first);
	// A leak stays in every round; a slab page the allocator gave back or kept is gone the
	// next time.
	for (int round = 0;; round++) {
		settle_before_watch();
		fuzz::heap_watch watch;
		long r = c.run(BPF_PROG_TEST_RUN, t);
		FUZZ_CHECK_MSG(r == first, "the same run gave %ld, then %ld", first, r);
		flush_deferred();
		if (watch.settled()) {
			watch.discard();
			break;
		}
		if (round == 3) {
			watch.check();
			break;
		}
		watch.discard();
	}
	bpf_call_test::close_fd(fd);
	flush_scheduled_work();
}

/* ---- socket-local storage ---- */

extern "C" u64 bpf_sk_storage_get(u64, u64, u64, u64, u64);

// Two sockets with descriptors, made before the watch opens and released after it closed:
// their frees wait for the socket layer's own deferred steps.
struct storage_socks {
	struct socket *socks[4];
	int fds[2];
	int omem[2];
	storage_socks()
	{
		for (int i = 0; i < 2; i++) {
			FUZZ_CHECK(test_family::pair(&init_net, test_family::PROTO_PLAIN, &socks[2 * i], &socks[2 * i + 1]) ==
				   0);
			fds[i] = get_unused_fd_flags(0);
			fd_install((unsigned)fds[i], sock_alloc_file(socks[2 * i], 0, nullptr));
			omem[i] = atomic_read(&socks[2 * i]->sk->sk_omem_alloc);
		}
	}
	~storage_socks()
	{
		for (int i = 0; i < 2; i++) {
			bpf_call_test::close_fd(fds[i]);
			sock_release(socks[2 * i + 1]);
		}
	}
};

// Three maps (the last one cloning) over the type information of their key and value.
struct storage_world {
	long btf_fd;
	long maps[3];
	storage_socks &ss;
	struct socket **socks;
	int *fds;

	storage_world(bpf_call_test::bpf_call &c, storage_socks &s) : ss(s), socks(s.socks), fds(s.fds)
	{
		btf_test::blob b;
		u32 int_id = b.int_("int", 4, 32);
		u32 long_id = b.int_("long", 8, 64);
		auto v = b.build();
		auto blob = c.um.alloc<u8>(v.size());
		memcpy(blob.k, v.data(), v.size());
		union bpf_attr la = {};
		la.btf = (u64)(uintptr_t)blob.u;
		la.btf_size = (u32)v.size();
		btf_fd = c.run(BPF_BTF_LOAD, la);
		FUZZ_CHECK(btf_fd >= 0);
		for (int i = 0; i < 3; i++) {
			union bpf_attr a = {};
			a.map_type = BPF_MAP_TYPE_SK_STORAGE;
			a.key_size = 4;
			a.value_size = 8;
			a.map_flags = BPF_F_NO_PREALLOC | (i == 2 ? BPF_F_CLONE : 0);
			a.btf_fd = (u32)btf_fd;
			a.btf_key_type_id = int_id;
			a.btf_value_type_id = long_id;
			maps[i] = c.run(BPF_MAP_CREATE, a);
			FUZZ_CHECK(maps[i] >= 0);
		}
	}
	// Closing the maps takes every value and charge with them.
	void close()
	{
		for (int i = 0; i < 3; i++)
			bpf_call_test::close_fd(maps[i]);
		flush_scheduled_work();
		rcu_barrier();
		for (int i = 0; i < 2; i++) {
			FUZZ_CHECK(atomic_read(&socks[2 * i]->sk->sk_omem_alloc) == ss.omem[i]);
			FUZZ_CHECK(!socks[2 * i]->sk->sk_bpf_storage);
		}
		bpf_call_test::close_fd(btf_fd);
	}
};

void storage_ops(bpf_call_test::bpf_call &c, const uint8_t *data, size_t size)
{
	storage_socks ss;
	// Every value lives on a socket and is charged to it: the charges and the sockets' storage
	// after the maps close say whether anything stayed behind. (The slab watch is the run
	// mode's: map and type objects come from caches whose pages an earlier input may free.)
	storage_world w(c, ss);
	std::map<std::pair<int, int>, u64> model;
	for (size_t i = 1; i + 2 < size && i < 1 + 3 * 200; i += 3) {
		u8 op = data[i] & 3, flags = (data[i] >> 2) & 7;
		int m = (data[i] >> 5) % 3, s = (data[i] >> 7) & 1;
		u64 val = data[i + 1] * 0x0101010101010101ULL;
		int key = data[i + 2] == 0xff ? 999 : w.fds[s];
		auto it = model.find({m, s});
		bool present = it != model.end();
		if (key == 999) {
			u64 out;
			FUZZ_CHECK(c.elem(BPF_MAP_LOOKUP_ELEM, w.maps[m], &key, 4, &out, 8) == -EBADF);
			continue;
		}
		if (op == 0) {
			long r = c.elem(BPF_MAP_UPDATE_ELEM, w.maps[m], &key, 4, &val, 8, flags);
			long want = (flags & ~4) > BPF_EXIST || (flags & 4) ? -EINVAL
				    : present && (flags & 3) == BPF_NOEXIST ? -EEXIST
				    : !present && (flags & 3) == BPF_EXIST  ? -ENOENT
									     : 0;
			FUZZ_CHECK_MSG(r == want, "update with flags %u gave %ld, expected %ld", flags, r, want);
			if (!r)
				model[{m, s}] = val;
		} else if (op == 1) {
			u64 out = 0;
			long r = c.elem(BPF_MAP_LOOKUP_ELEM, w.maps[m], &key, 4, &out, 8);
			FUZZ_CHECK(r == (present ? 0 : -ENOENT));
			if (present)
				FUZZ_CHECK(out == it->second);
		} else if (op == 2) {
			long r = c.elem(BPF_MAP_DELETE_ELEM, w.maps[m], &key, 4, nullptr, 0);
			FUZZ_CHECK(r == (present ? 0 : -ENOENT));
			model.erase({m, s});
		} else {
			u64 fl = flags & 3;
			rcu_read_lock();
			u64 p = bpf_sk_storage_get((u64)(unsigned long)bpf_call_test::map_of(w.maps[m]),
						   (u64)(unsigned long)w.socks[2 * s]->sk, 0, fl, 0);
			FUZZ_CHECK(!p == (fl > 1 || (!present && !fl)));
			if (p && present)
				FUZZ_CHECK(*(u64 *)(unsigned long)p == it->second);
			rcu_read_unlock();
			if (p && !present)
				model[{m, s}] = 0;
		}
	}
	w.close();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	sock_test::machine_up();
	static bool limit_set = bpf_jit_limit_init() == 0;
	(void)limit_set;
	obj = (objects *)kzalloc(sizeof(objects), GFP_KERNEL);
	before = (objects *)kzalloc(sizeof(objects), GFP_KERNEL);
	vm = new bpf_test::interp;
	vm->call = interp_call;
	host_bpf_prog_run = interp_prog_run;
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 9 || size > 8192)
		return -1;
	if ((data[0] & 3) == 3) {
		bpf_call_test::with_bpf([&](bpf_call_test::bpf_call &c) { storage_ops(c, data, size); });
		fuzz::quiet_console();
		return 0;
	}
	if (!(data[0] & 1)) {
		vfs_test::run_in_task([&] {
			for (size_t i = 1; i + 4 <= size && i < 1 + 4 * 64; i += 4)
				one_access(data + i, data, size);
		});
		return 0;
	}
	bpf_call_test::with_bpf([&](bpf_call_test::bpf_call &c) { one_run(c, data, size); });
	fuzz::quiet_console();
	return 0;
}
