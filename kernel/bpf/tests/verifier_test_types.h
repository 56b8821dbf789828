/* The test program types of the verifier's suites, host and in-kernel alike: a 64-byte
 * context with scalar fields (the first readable narrowly), packet start, end and metadata
 * pointers, the core helpers, and test helpers under the socket lookup and release numbers
 * that hand out and take back a test object. */
#ifndef KERNEL_BPF_TESTS_VERIFIER_TEST_TYPES_H
#define KERNEL_BPF_TESTS_VERIFIER_TEST_TYPES_H

#include <ombri/bpf.h>
#include <ombri/bpf_verifier.h>

namespace verifier_test {

// Program types whose slots the tests fill: direct packet writes are allowed for the first
// and refused for the second; neither has a return-value rule.
constexpr u32 kWritable = BPF_PROG_TYPE_SCHED_CLS;
constexpr u32 kReadOnly = BPF_PROG_TYPE_LWT_IN;

// The test context.
constexpr int kCtxLen = 0;	// u32, readable as 1, 2 or 4 bytes
constexpr int kCtxMark = 4;	// u32, read and written as 4 bytes
constexpr int kCtxData = 8;	// packet start
constexpr int kCtxDataEnd = 16; // packet end
constexpr int kCtxMeta = 24;	// packet metadata start
constexpr int kCtxCb = 32;	// four u64 scalars

inline bool test_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
				 struct bpf_insn_access_aux *info)
{
	if (off < 0 || off + size > 64 || size <= 0 || off % size)
		return false;
	if (off < 4) {
		if (type != BPF_READ)
			return false;
		if (size < 4)
			info->ctx_field_size = 4;
		return true;
	}
	if (off < 8)
		return size == 4;
	if (off < kCtxCb) {
		if (type != BPF_READ || size != 8)
			return false;
		info->reg_type = off == kCtxData ? PTR_TO_PACKET : off == kCtxDataEnd ? PTR_TO_PACKET_END : PTR_TO_PACKET_META;
		return true;
	}
	return size == 8;
}

inline u64 test_helper_none(u64, u64, u64, u64, u64) { return 0; }

// The test object: looked up like a socket (ids 84 and 85), given back like one (86).
inline const struct bpf_func_proto test_obj_lookup_proto = {
	.func = test_helper_none,
	.pkt_access = true,
	.ret_type = RET_PTR_TO_SOCKET_OR_NULL,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_MEM,
	.arg3_type = ARG_CONST_SIZE,
	.arg4_type = ARG_ANYTHING,
	.arg5_type = ARG_ANYTHING,
};
inline const struct bpf_func_proto test_obj_release_proto = {
	.func = test_helper_none,
	.pkt_access = false,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_SOCK_COMMON,
	.arg2_type = ARG_DONTCARE,
	.arg3_type = ARG_DONTCARE,
	.arg4_type = ARG_DONTCARE,
	.arg5_type = ARG_DONTCARE,
};
inline const struct bpf_func_proto test_tail_call_proto = {
	.func = test_helper_none,
	.pkt_access = false,
	.ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_DONTCARE,
	.arg5_type = ARG_DONTCARE,
};

inline const struct bpf_func_proto *test_get_func_proto(enum bpf_func_id id, const struct bpf_prog *)
{
	switch (id) {
	case BPF_FUNC_map_lookup_elem:
		return &bpf_map_lookup_elem_proto;
	case BPF_FUNC_map_update_elem:
		return &bpf_map_update_elem_proto;
	case BPF_FUNC_map_delete_elem:
		return &bpf_map_delete_elem_proto;
	case BPF_FUNC_map_push_elem:
		return &bpf_map_push_elem_proto;
	case BPF_FUNC_map_pop_elem:
		return &bpf_map_pop_elem_proto;
	case BPF_FUNC_map_peek_elem:
		return &bpf_map_peek_elem_proto;
	case BPF_FUNC_get_prandom_u32:
		return &bpf_get_prandom_u32_proto;
	case BPF_FUNC_get_smp_processor_id:
		return &bpf_get_smp_processor_id_proto;
	case BPF_FUNC_ktime_get_ns:
		return &bpf_ktime_get_ns_proto;
	case BPF_FUNC_get_current_pid_tgid:
		return &bpf_get_current_pid_tgid_proto;
	case BPF_FUNC_get_current_comm:
		return &bpf_get_current_comm_proto;
	case BPF_FUNC_spin_lock:
		return &bpf_spin_lock_proto;
	case BPF_FUNC_spin_unlock:
		return &bpf_spin_unlock_proto;
	case BPF_FUNC_strtol:
		return &bpf_strtol_proto;
	case BPF_FUNC_tail_call:
		return &test_tail_call_proto;
	case BPF_FUNC_sk_lookup_tcp:
	case BPF_FUNC_sk_lookup_udp:
		return &test_obj_lookup_proto;
	case BPF_FUNC_sk_release:
		return &test_obj_release_proto;
	default:
		return nullptr;
	}
}

// Direct packet writes need a prologue slot; the test context needs no instructions in it.
inline int test_gen_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

inline const struct bpf_verifier_ops test_ops = {
	.get_func_proto = test_get_func_proto,
	.is_valid_access = test_is_valid_access,
	.gen_prologue = test_gen_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
};

} // namespace verifier_test

#endif
