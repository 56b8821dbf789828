// The networking program types as the verifier sees them: for each, the helpers it may
// call, which bytes of its context it may read or write and with which widths, how each
// access becomes loads and stores of the packet or socket behind it, and the instructions
// put in front of a program that writes packet data.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/filter_skb.h>
#include <ombri/netdevice.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <ombri/xdp.h>
#include <uapi/ombri/capability.h>

#include "filter_internal.h"

using namespace bpf_net;

namespace {

// Offsets are cast to s16 because the off field of a BPF instruction is a signed 16-bit number;
// the same holds for SK_OFF and CB_OFF.
#define SKB_OFF(f) ((s16) __builtin_offsetof(struct sk_buff, f))
#define SK_OFF(f) ((s16) __builtin_offsetof(struct sock, f))
#define CTX_OFF(f) ((int)__builtin_offsetof(struct __sk_buff, f))
// One past the field's last byte, so start and end together give a half-open range and off + size
// may equal it.
#define CTX_END(f) (CTX_OFF(f) + (int)sizeof(((struct __sk_buff *)0)->f))
// struct bpf_skb_data_end is laid over the packet's control block, so its members are reached by
// adding two offsets: that of cb in the packet and that of the member in the overlay.
#define CB_OFF(f) ((s16)(__builtin_offsetof(struct sk_buff, cb) + __builtin_offsetof(struct bpf_skb_data_end, f)))

// The bytes that hold the packet's bit fields: the clone bit ends the word of the queue
// mapping; the packet type and the VLAN bit open the first and third bytes of the header block.
constexpr s16 kClonedByte = SKB_OFF(queue_mapping) + 2;
constexpr s16 kPktTypeByte = SKB_OFF(headers_start);
constexpr s16 kVlanPresentByte = SKB_OFF(headers_start) + 2;
// The word right after sk_txhash holds the socket's type and protocol as bit fields, which have no
// offset of their own. It depends on the layout of struct sock: moving anything in between breaks
// the type and protocol reads in bpf_sock_convert_ctx_access.
constexpr int kSkTypeWord = __builtin_offsetof(struct sock, sk_txhash) + 4;

// Tests only where an access starts, not how far it reaches. Callers have to check the width as
// well, as skb_ctx_check does.
#define IN_FIELD(off, f) within(off, CTX_OFF(f), CTX_END(f))
// Runs from the start of a to the end of b, so it also takes in whatever fields are laid out
// between the two.
#define IN_RANGE(off, a, b) within(off, CTX_OFF(a), CTX_END(b))

// Turns the size bits of an opcode into a byte count. BPF_DW, the one width left, takes the
// default and gives 8.
int access_bytes(u8 size_code)
{
	switch (size_code) {
	case BPF_B:
		return 1;
	case BPF_H:
		return 2;
	case BPF_W:
		return 4;
	default:
		return 8;
	}
}

} // namespace

/* ---- helper sets ---- */

const struct bpf_func_proto *bpf_net::base_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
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
	case BPF_FUNC_get_numa_node_id:
		return &bpf_get_numa_node_id_proto;
	case BPF_FUNC_tail_call:
		return &bpf_tail_call_proto;
	case BPF_FUNC_ktime_get_ns:
		return &bpf_ktime_get_ns_proto;
	case BPF_FUNC_ktime_get_boot_ns:
		return &bpf_ktime_get_boot_ns_proto;
	default:
		break;
	}
	// The ids above are open to any loader; the spin lock pair needs CAP_SYS_ADMIN. Without it the
	// caller gets the same null as for an unknown id, so a new helper must go in the switch that
	// fits its privilege.
	if (!capable(CAP_SYS_ADMIN))
		return nullptr;
	switch (func_id) {
	case BPF_FUNC_spin_lock:
		return &bpf_spin_lock_proto;
	case BPF_FUNC_spin_unlock:
		return &bpf_spin_unlock_proto;
	default:
		// The trace buffer's printing helper comes with the tracing program types.
		return nullptr;
	}
}

namespace {

// First link of a chain: an id not listed here goes on to base_func_proto. Traffic control and
// group packet programs fall through to this set in turn, so a helper added here reaches them too.
const struct bpf_func_proto *sk_filter_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case BPF_FUNC_skb_load_bytes:
		return &bpf_skb_load_bytes_proto;
	case BPF_FUNC_skb_load_bytes_relative:
		return &bpf_skb_load_bytes_relative_proto;
	case BPF_FUNC_get_socket_cookie:
		return &bpf_get_socket_cookie_proto;
	case BPF_FUNC_get_socket_uid:
		return &bpf_get_socket_uid_proto;
	default:
		// The event-output helper comes with perf event arrays.
		return base_func_proto(func_id);
	}
}

// The helpers that rewrite or send a packet, which traffic control and tunnel transmit share.
const struct bpf_func_proto *packet_writer_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_skb_store_bytes:
		return &bpf_skb_store_bytes_proto;
	case BPF_FUNC_l3_csum_replace:
		return &bpf_l3_csum_replace_proto;
	case BPF_FUNC_l4_csum_replace:
		return &bpf_l4_csum_replace_proto;
	case BPF_FUNC_csum_update:
		return &bpf_csum_update_proto;
	case BPF_FUNC_clone_redirect:
		return &bpf_clone_redirect_proto;
	case BPF_FUNC_redirect:
		return &bpf_redirect_proto;
	case BPF_FUNC_set_hash_invalid:
		return &bpf_set_hash_invalid_proto;
	case BPF_FUNC_skb_change_tail:
		return &bpf_skb_change_tail_proto;
	case BPF_FUNC_skb_change_head:
		return &bpf_skb_change_head_proto;
	default:
		return nullptr;
	}
}

// Looks in the shared writer set, then in its own list, then in the socket filter's, then in the
// base set. BPF_FUNC_map_lookup_elem, for example, misses the first three and is found in the
// last.
const struct bpf_func_proto *tc_cls_act_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	if (const struct bpf_func_proto *fn = packet_writer_func_proto(func_id))
		return fn;
	switch (func_id) {
	case BPF_FUNC_csum_diff:
		return &bpf_csum_diff_proto;
	case BPF_FUNC_skb_pull_data:
		return &bpf_skb_pull_data_proto;
	case BPF_FUNC_get_cgroup_classid:
		return &bpf_get_cgroup_classid_proto;
	case BPF_FUNC_get_route_realm:
		return &bpf_get_route_realm_proto;
	case BPF_FUNC_get_hash_recalc:
		return &bpf_get_hash_recalc_proto;
	case BPF_FUNC_set_hash:
		return &bpf_set_hash_proto;
	case BPF_FUNC_skb_change_type:
		return &bpf_skb_change_type_proto;
	case BPF_FUNC_skb_change_proto:
		return &bpf_skb_change_proto_proto;
	case BPF_FUNC_skb_ecn_set_ce:
		return &bpf_skb_ecn_set_ce_proto;
	case BPF_FUNC_skb_adjust_room:
		return &bpf_skb_adjust_room_proto;
	case BPF_FUNC_skb_vlan_push:
		return &bpf_skb_vlan_push_proto;
	case BPF_FUNC_skb_vlan_pop:
		return &bpf_skb_vlan_pop_proto;
	case BPF_FUNC_skb_under_cgroup:
		return &bpf_skb_under_cgroup_proto;
	case BPF_FUNC_skb_cgroup_id:
		return &bpf_skb_cgroup_id_proto;
	case BPF_FUNC_skb_ancestor_cgroup_id:
		return &bpf_skb_ancestor_cgroup_id_proto;
	case BPF_FUNC_sk_fullsock:
		return &bpf_sk_fullsock_proto;
	case BPF_FUNC_sk_storage_get:
		return &bpf_sk_storage_get_proto;
	case BPF_FUNC_sk_storage_delete:
		return &bpf_sk_storage_delete_proto;
	default:
		return sk_filter_func_proto(func_id, prog);
	}
}

const struct bpf_func_proto *cg_skb_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_get_local_storage:
		return &bpf_get_local_storage_proto;
	case BPF_FUNC_skb_cgroup_id:
		return &bpf_skb_cgroup_id_proto;
	case BPF_FUNC_sk_fullsock:
		return &bpf_sk_fullsock_proto;
	case BPF_FUNC_skb_ecn_set_ce:
		return &bpf_skb_ecn_set_ce_proto;
	case BPF_FUNC_sk_storage_get:
		return &bpf_sk_storage_get_proto;
	case BPF_FUNC_sk_storage_delete:
		return &bpf_sk_storage_delete_proto;
	default:
		return sk_filter_func_proto(func_id, prog);
	}
}

// Falls back straight to the base set and not to the socket filter's, so the socket cookie, the
// socket uid and the relative load are not offered to tunnel programs. The input, transmit and
// seg6local types build on this set.
const struct bpf_func_proto *lwt_out_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case BPF_FUNC_skb_load_bytes:
		return &bpf_skb_load_bytes_proto;
	case BPF_FUNC_skb_pull_data:
		return &bpf_skb_pull_data_proto;
	case BPF_FUNC_csum_diff:
		return &bpf_csum_diff_proto;
	case BPF_FUNC_get_cgroup_classid:
		return &bpf_get_cgroup_classid_proto;
	case BPF_FUNC_get_route_realm:
		return &bpf_get_route_realm_proto;
	case BPF_FUNC_get_hash_recalc:
		return &bpf_get_hash_recalc_proto;
	case BPF_FUNC_skb_under_cgroup:
		return &bpf_skb_under_cgroup_proto;
	default:
		return base_func_proto(func_id);
	}
}

const struct bpf_func_proto *lwt_in_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	if (func_id == BPF_FUNC_lwt_push_encap)
		return &bpf_lwt_push_encap_proto;
	return lwt_out_func_proto(func_id, prog);
}

const struct bpf_func_proto *lwt_xmit_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	if (const struct bpf_func_proto *fn = packet_writer_func_proto(func_id))
		return fn;
	switch (func_id) {
	case BPF_FUNC_lwt_push_encap:
		return &bpf_lwt_push_encap_proto;
	default:
		return lwt_out_func_proto(func_id, prog);
	}
}

// The socket-map helpers have no maps behind them yet: offering their ids would let the
// verifier pass a call that has no function, so they are refused like any unknown helper.
const struct bpf_func_proto *sk_skb_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	// The pull, tail and head ids map to versions of their own here, which is why this set does
	// not ask packet_writer_func_proto: that would hand out the traffic control versions.
	switch (func_id) {
	case BPF_FUNC_skb_store_bytes:
		return &bpf_skb_store_bytes_proto;
	case BPF_FUNC_skb_load_bytes:
		return &bpf_skb_load_bytes_proto;
	case BPF_FUNC_skb_pull_data:
		return &sk_skb_pull_data_proto;
	case BPF_FUNC_skb_change_tail:
		return &sk_skb_change_tail_proto;
	case BPF_FUNC_skb_change_head:
		return &sk_skb_change_head_proto;
	case BPF_FUNC_get_socket_cookie:
		return &bpf_get_socket_cookie_proto;
	case BPF_FUNC_get_socket_uid:
		return &bpf_get_socket_uid_proto;
	default:
		return base_func_proto(func_id);
	}
}

const struct bpf_func_proto *flow_dissector_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	// The same id as for packets, but another function: the context behind this type is a struct
	// bpf_flow_dissector and not a packet, as flow_dissector_convert_ctx_access shows.
	if (func_id == BPF_FUNC_skb_load_bytes)
		return &bpf_flow_dissector_load_bytes_proto;
	return base_func_proto(func_id);
}

const struct bpf_func_proto *cg_sock_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case BPF_FUNC_get_current_uid_gid:
		return &bpf_get_current_uid_gid_proto;
	case BPF_FUNC_get_local_storage:
		return &bpf_get_local_storage_proto;
	default:
		return base_func_proto(func_id);
	}
}

// The frame helpers that move the head, tail and metadata, redirect and the socket and
// route look-ups join this set with the device XDP paths and IPv4.
const struct bpf_func_proto *xdp_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case BPF_FUNC_get_smp_processor_id:
		return &bpf_get_smp_processor_id_proto;
	case BPF_FUNC_csum_diff:
		return &bpf_csum_diff_proto;
	default:
		return base_func_proto(func_id);
	}
}

/* ---- __sk_buff access ---- */

// The checks every packet type ends with.
bool skb_ctx_check(int off, int size, enum bpf_access_type type, struct bpf_insn_access_aux *info)
{
	// The record's tail behind gso_size is padding, no field.
	if (off < 0 || size <= 0 || off + size > CTX_END(gso_size) || off % size)
		return false;
	// The control block takes any aligned width, but an access may not run out of it. An 8-byte
	// access that starts on its last word is refused, since four of its bytes would belong to the
	// next field.
	if (IN_FIELD(off, cb))
		return off + size <= CTX_END(cb);
	// Packet pointers and addresses have to be read as a whole word: half of a pointer could not
	// be given a pointer type.
	if (IN_FIELD(off, data) || IN_FIELD(off, data_end) || IN_FIELD(off, data_meta) || IN_FIELD(off, remote_ip4) ||
	    IN_FIELD(off, local_ip4) || IN_FIELD(off, remote_ip6) || IN_FIELD(off, local_ip6))
		return size == 4;
	// Only the flow dissector has keys behind this field, and it has a check of its own that does
	// not come through here.
	if (IN_FIELD(off, flow_keys))
		return false;
	if (IN_FIELD(off, tstamp))
		return size == 8;
	// The program gets a typed pointer that may be null, so it must test it before reading through
	// it. Storing one is refused, or a program could plant a pointer of its own choosing in the
	// packet.
	if (IN_FIELD(off, sk)) {
		if (type == BPF_WRITE || size != 8)
			return false;
		info->reg_type = PTR_TO_SOCK_COMMON_OR_NULL;
		return true;
	}
	// A store must cover the whole word because the converter picks the width by field and not by
	// access: a 2-byte store to mark would otherwise become a 4-byte one and overwrite the other
	// half.
	if (type == BPF_WRITE)
		return size == 4;
	// Tells the verifier the field's full width, so it can turn a narrower read into a read of the
	// whole word and cut the wanted bytes out of the result. That is how a 1-byte read inside a
	// field still meets a converter that knows only field starts.
	info->ctx_field_size = 4;
	return narrow_read_ok(size);
}

bool socket_fields(int off) { return IN_RANGE(off, family, local_port); }

// Marks the loaded value as packet start, end or metadata, which is what lets the program compare
// and dereference it. Other offsets leave info untouched.
void packet_pointer_types(int off, struct bpf_insn_access_aux *info)
{
	if (IN_FIELD(off, data))
		info->reg_type = PTR_TO_PACKET;
	else if (IN_FIELD(off, data_end))
		info->reg_type = PTR_TO_PACKET_END;
	else if (IN_FIELD(off, data_meta))
		info->reg_type = PTR_TO_PACKET_META;
}

// The narrowest packet view: no direct packet pointers, so the bytes are reached by the load
// helpers or the absolute loads, and the control block is the one thing that can be written.
bool sk_filter_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			       struct bpf_insn_access_aux *info)
{
	if (IN_FIELD(off, tc_classid) || IN_FIELD(off, data) || IN_FIELD(off, data_meta) || IN_FIELD(off, data_end) ||
	    socket_fields(off) || IN_FIELD(off, tstamp) || IN_FIELD(off, wire_len))
		return false;
	if (type == BPF_WRITE && !IN_FIELD(off, cb))
		return false;
	return skb_ctx_check(off, size, type, info);
}

bool tc_cls_act_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
				struct bpf_insn_access_aux *info)
{
	// The list of writable fields must match the converter: a field named here needs a case in
	// convert_skb_access that goes through move or handles BPF_WRITE itself, or a store would be
	// turned into a load.
	if (type == BPF_WRITE && !IN_FIELD(off, mark) && !IN_FIELD(off, tc_index) && !IN_FIELD(off, priority) &&
	    !IN_FIELD(off, cb) && !IN_FIELD(off, tc_classid) && !IN_FIELD(off, queue_mapping) && !IN_FIELD(off, tstamp))
		return false;
	if (socket_fields(off))
		return false;
	packet_pointer_types(off, info);
	return skb_ctx_check(off, size, type, info);
}

bool cg_skb_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			    struct bpf_insn_access_aux *info)
{
	if (IN_FIELD(off, tc_classid) || IN_FIELD(off, data_meta) || IN_FIELD(off, wire_len))
		return false;
	// Direct packet pointers need privilege in this type. The test is made while the program is
	// being checked, not when it runs.
	if ((IN_FIELD(off, data) || IN_FIELD(off, data_end)) && !capable(CAP_SYS_ADMIN))
		return false;
	// Reading tstamp is open to all loaders of this type, while writing it needs CAP_SYS_ADMIN.
	if (type == BPF_WRITE) {
		bool ok = IN_FIELD(off, mark) || IN_FIELD(off, priority) || IN_FIELD(off, cb) ||
			  (IN_FIELD(off, tstamp) && capable(CAP_SYS_ADMIN));
		if (!ok)
			return false;
	}
	packet_pointer_types(off, info);
	return skb_ctx_check(off, size, type, info);
}

bool lwt_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			 struct bpf_insn_access_aux *info)
{
	if (IN_FIELD(off, tc_classid) || socket_fields(off) || IN_FIELD(off, data_meta) || IN_FIELD(off, tstamp) ||
	    IN_FIELD(off, wire_len))
		return false;
	if (type == BPF_WRITE && !IN_FIELD(off, cb) && !IN_FIELD(off, mark) && !IN_FIELD(off, priority))
		return false;
	packet_pointer_types(off, info);
	return skb_ctx_check(off, size, type, info);
}

// The reverse of the other packet types in one respect: the control block can be read but not
// written, while tc_index and priority can be written. Socket fields are let through, and mark is
// refused even for reading.
bool sk_skb_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			    struct bpf_insn_access_aux *info)
{
	if (IN_FIELD(off, tc_classid) || IN_FIELD(off, data_meta) || IN_FIELD(off, tstamp) || IN_FIELD(off, wire_len) ||
	    IN_FIELD(off, mark))
		return false;
	if (type == BPF_WRITE && !IN_FIELD(off, tc_index) && !IN_FIELD(off, priority))
		return false;
	packet_pointer_types(off, info);
	return skb_ctx_check(off, size, type, info);
}

// Does not end in skb_ctx_check, since just three fields exist for this type and each is matched
// by exact offset and width. Half reads and reads from inside a field fail.
bool flow_dissector_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
				    struct bpf_insn_access_aux *info)
{
	if (type == BPF_WRITE || off < 0 || size <= 0 || off % size)
		return false;
	if (off == CTX_OFF(data) && size == 4) {
		info->reg_type = PTR_TO_PACKET;
		return true;
	}
	if (off == CTX_OFF(data_end) && size == 4) {
		info->reg_type = PTR_TO_PACKET_END;
		return true;
	}
	if (off == CTX_OFF(flow_keys) && size == 8) {
		info->reg_type = PTR_TO_FLOW_KEYS;
		return true;
	}
	return false;
}

/* ---- __sk_buff rewriting ---- */

// A load of the packet's socket pointer into dst, then of a socket field through it.
void load_sock_field(emitter &e, const struct bpf_insn *si, u8 size, s16 off)
{
	e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, SKB_OFF(sk)));
	e(BPF_LDX_MEM(size, si->dst_reg, si->dst_reg, off));
}

// A 16-bit field of the shared info: head + end, then the field.
void load_shinfo_u16(emitter &e, const struct bpf_insn *si, s16 field)
{
	// The end offset goes into the scratch register first, while src still holds the packet. The
	// next load may destroy src when dst is the same register, so swapping the two would read end
	// through the wrong pointer. BPF_REG_AX is not visible to programs, so nothing of theirs is
	// lost.
	e(BPF_LDX_MEM(BPF_W, BPF_REG_AX, si->src_reg, SKB_OFF(end)));
	e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, SKB_OFF(head)));
	e(BPF_ALU64_REG(BPF_ADD, si->dst_reg, BPF_REG_AX));
	e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->dst_reg, field));
}

// Loads or stores of a field of the packet at the access's own width.
void move(emitter &e, enum bpf_access_type type, const struct bpf_insn *si, u8 size, s16 off)
{
	// The context pointer changes sides: in a store it is dst_reg and the value is in src_reg, in
	// a load it is the other way round.
	if (type == BPF_WRITE)
		e(BPF_STX_MEM(size, si->dst_reg, si->src_reg, off));
	else
		e(BPF_LDX_MEM(size, si->dst_reg, si->src_reg, off));
}

// Replaces one context access with up to four instructions in insn_buf and returns their count; 0
// means the offset has no translation. target_size reports how many bytes of the real field were
// loaded, which the verifier needs for cutting out narrow reads. It starts at 4 and the cases with
// another width change it. cb_data_off says where in the packet's control block the program's
// words lie.
u32 convert_skb_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
		       struct bpf_prog *prog, u32 *target_size, s16 cb_data_off, bool ifindex_null_check)
{
	emitter e{insn_buf};
	int off = si->off;
	u8 sz = (u8)BPF_SIZE(si->code);
	*target_size = 4;
	if (IN_FIELD(off, cb)) {
		// Any width inside the words; the program now depends on the control block.
		prog->cb_access = 1;
		// The distance into the program's cb words is kept: an access 8 bytes in lands 8 bytes
		// behind the start of the data area chosen by cb_data_off.
		s16 at = (s16)(SKB_OFF(cb) + cb_data_off + (off - CTX_OFF(cb)));
		move(e, type, si, sz, at);
		*target_size = (u32)access_bytes(sz);
		return (u32)(e.p - insn_buf);
	}
	if (IN_FIELD(off, remote_ip6) || IN_FIELD(off, local_ip6)) {
		bool remote = IN_FIELD(off, remote_ip6);
		int base = remote ? CTX_OFF(remote_ip6) : CTX_OFF(local_ip6);
		s16 f = remote ? SK_OFF(__sk_common.skc_v6_daddr) : SK_OFF(__sk_common.skc_v6_rcv_saddr);
		// Addresses are read one word at a time, so the offset inside the array is carried over:
		// the third word of remote_ip6 is read at skc_v6_daddr + 8.
		load_sock_field(e, si, BPF_W, (s16)(f + (off - base)));
		return (u32)(e.p - insn_buf);
	}
	switch (off) {
	case CTX_OFF(len):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(len)));
		break;
	case CTX_OFF(pkt_type):
		e(BPF_LDX_MEM(BPF_B, si->dst_reg, si->src_reg, kPktTypeByte));
		// The packet type is the low three bits of its byte; the mask drops the flags that share
		// it.
		e(BPF_ALU32_IMM(BPF_AND, si->dst_reg, 7));
		*target_size = 1;
		break;
	case CTX_OFF(mark):
		move(e, type, si, BPF_W, SKB_OFF(mark));
		break;
	case CTX_OFF(queue_mapping):
		if (type == BPF_WRITE) {
			// 0xffff and above name no queue: the store is skipped.
			e(BPF_JMP_IMM(BPF_JGE, si->src_reg, 0xffff, 1));
			e(BPF_STX_MEM(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(queue_mapping)));
		} else {
			e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(queue_mapping)));
		}
		*target_size = 2;
		break;
	case CTX_OFF(protocol):
		e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(protocol)));
		*target_size = 2;
		break;
	case CTX_OFF(vlan_present):
		e(BPF_LDX_MEM(BPF_B, si->dst_reg, si->src_reg, kVlanPresentByte));
		e(BPF_ALU32_IMM(BPF_AND, si->dst_reg, 1));
		*target_size = 1;
		break;
	case CTX_OFF(vlan_tci):
		e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(vlan_tci)));
		*target_size = 2;
		break;
	case CTX_OFF(vlan_proto):
		e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(vlan_proto)));
		*target_size = 2;
		break;
	case CTX_OFF(priority):
		move(e, type, si, BPF_W, SKB_OFF(priority));
		break;
	case CTX_OFF(ingress_ifindex):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(skb_iif)));
		break;
	case CTX_OFF(ifindex):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, SKB_OFF(dev)));
		// A packet without a device leaves 0 in dst; the jump skips the second load, so the
		// program reads index 0 instead of going through a null pointer.
		if (ifindex_null_check)
			e(BPF_JMP_IMM(BPF_JEQ, si->dst_reg, 0, 1));
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->dst_reg, (s16) __builtin_offsetof(struct net_device, ifindex)));
		break;
	case CTX_OFF(tc_index):
		// The context field is a word but the packet's is 16 bits, so a store keeps the low half:
		// 0x12345 becomes 0x2345. tc_classid below behaves the same way.
		move(e, type, si, BPF_H, SKB_OFF(tc_index));
		*target_size = 2;
		break;
	case CTX_OFF(hash):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(hash)));
		break;
	case CTX_OFF(tc_classid):
		move(e, type, si, BPF_H, CB_OFF(qdisc_cb.tc_classid));
		*target_size = 2;
		break;
	case CTX_OFF(data):
		// The context declares 4 bytes, yet the load is 8 wide because the real field is a kernel
		// pointer. The same goes for data_meta and data_end, which come from the control block and
		// so must have been put there before the program runs.
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, SKB_OFF(data)));
		*target_size = 8;
		break;
	case CTX_OFF(data_meta):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, CB_OFF(data_meta)));
		*target_size = 8;
		break;
	case CTX_OFF(data_end):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, CB_OFF(data_end)));
		*target_size = 8;
		break;
	case CTX_OFF(napi_id):
		// Below the first NAPI id the word holds a sending CPU's number.
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(napi_id)));
		// A real id jumps over the next instruction and is kept; anything smaller falls into it
		// and reads as 0.
		e(BPF_JMP_IMM(BPF_JGE, si->dst_reg, MIN_NAPI_ID, 1));
		e(BPF_MOV64_IMM(si->dst_reg, 0));
		break;
	case CTX_OFF(family):
		load_sock_field(e, si, BPF_H, SK_OFF(__sk_common.skc_family));
		*target_size = 2;
		break;
	case CTX_OFF(remote_ip4):
		load_sock_field(e, si, BPF_W, SK_OFF(__sk_common.skc_daddr));
		break;
	case CTX_OFF(local_ip4):
		load_sock_field(e, si, BPF_W, SK_OFF(__sk_common.skc_rcv_saddr));
		break;
	case CTX_OFF(remote_port):
		load_sock_field(e, si, BPF_H, SK_OFF(__sk_common.skc_dport));
		// The port is in network order and must sit where a 32-bit network-order value has its low
		// bytes. Port 80 is loaded as 0x5000 on a little-endian machine and becomes 0x50000000,
		// which a 32-bit byte swap turns back into 80. The size stays 4 because the result now
		// fills the word.
		e(BPF_ALU32_IMM(BPF_LSH, si->dst_reg, 16));
		break;
	case CTX_OFF(local_port):
		// Unlike the remote port, the local one is kept in host order, so it needs no shift.
		load_sock_field(e, si, BPF_H, SK_OFF(__sk_common.skc_num));
		*target_size = 2;
		break;
	case CTX_OFF(tstamp):
		move(e, type, si, BPF_DW, SKB_OFF(tstamp));
		*target_size = 8;
		break;
	case CTX_OFF(wire_len):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, CB_OFF(qdisc_cb.pkt_len)));
		break;
	case CTX_OFF(gso_segs):
		load_shinfo_u16(e, si, (s16) __builtin_offsetof(struct skb_shared_info, gso_segs));
		*target_size = 2;
		break;
	case CTX_OFF(gso_size):
		load_shinfo_u16(e, si, (s16) __builtin_offsetof(struct skb_shared_info, gso_size));
		*target_size = 2;
		break;
	case CTX_OFF(sk):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, SKB_OFF(sk)));
		*target_size = 8;
		break;
	default:
		return 0;
	}
	return (u32)(e.p - insn_buf);
}

constexpr s16 kQdiscData = (s16) __builtin_offsetof(struct qdisc_skb_cb, data);

// For types whose control block words lie in the queueing layer's data area and whose packets may
// lack a device.
u32 bpf_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
			   struct bpf_prog *prog, u32 *target_size)
{
	return convert_skb_access(type, si, insn_buf, prog, target_size, kQdiscData, true);
}

// Traffic-control packets always have a device.
u32 tc_cls_act_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				  struct bpf_prog *prog, u32 *target_size)
{
	return convert_skb_access(type, si, insn_buf, prog, target_size, kQdiscData, false);
}

u32 sk_skb_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
			      struct bpf_prog *prog, u32 *target_size)
{
	// The control block words of this type lie at another place than those of the other packet
	// types, so its programs need this converter and not bpf_convert_ctx_access.
	return convert_skb_access(type, si, insn_buf, prog, target_size, (s16)SK_SKB_CB_DATA_OFF, true);
}

u32 flow_dissector_convert_ctx_access(enum bpf_access_type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				      struct bpf_prog *, u32 *target_size)
{
	s16 at;
	switch (si->off) {
	case CTX_OFF(data):
		at = (s16) __builtin_offsetof(struct bpf_flow_dissector, data);
		break;
	case CTX_OFF(data_end):
		at = (s16) __builtin_offsetof(struct bpf_flow_dissector, data_end);
		break;
	case CTX_OFF(flow_keys):
		at = (s16) __builtin_offsetof(struct bpf_flow_dissector, flow_keys);
		break;
	default:
		return 0;
	}
	// One load is enough: the context register points at a struct bpf_flow_dissector that holds
	// the three pointers directly. The access type is ignored because writes were refused earlier.
	insn_buf[0] = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, at);
	*target_size = 8;
	return 1;
}

/* ---- xdp_md ---- */

#define XDP_OFF(f) ((int)__builtin_offsetof(struct xdp_md, f))
#define XBUF_OFF(f) ((s16) __builtin_offsetof(struct xdp_buff, f))

// Frames are read only: a program bound to an offloading device could set its queue, and no
// device offloads.
bool xdp_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			 struct bpf_insn_access_aux *info)
{
	// The fields are read as 4-byte words only, the pointers included; the converter widens those
	// to 8-byte loads.
	if (type == BPF_WRITE || off < 0 || off >= (int)sizeof(struct xdp_md) || off % size || size != 4)
		return false;
	if (off == XDP_OFF(data))
		info->reg_type = PTR_TO_PACKET;
	else if (off == XDP_OFF(data_meta))
		info->reg_type = PTR_TO_PACKET_META;
	else if (off == XDP_OFF(data_end))
		info->reg_type = PTR_TO_PACKET_END;
	return true;
}

u32 xdp_convert_ctx_access(enum bpf_access_type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
			   struct bpf_prog *, u32 *target_size)
{
	emitter e{insn_buf};
	*target_size = 4;
	switch (si->off) {
	case XDP_OFF(data):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, XBUF_OFF(data)));
		*target_size = 8;
		break;
	case XDP_OFF(data_meta):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, XBUF_OFF(data_meta)));
		*target_size = 8;
		break;
	case XDP_OFF(data_end):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, XBUF_OFF(data_end)));
		*target_size = 8;
		break;
	case XDP_OFF(ingress_ifindex):
		// Walks from the frame to its receive queue, to the device, to the index. Each load reuses
		// dst, so no scratch register is needed. There is no null test, so a frame must come with
		// a queue record that has a device.
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, XBUF_OFF(rxq)));
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->dst_reg, (s16) __builtin_offsetof(struct xdp_rxq_info, dev)));
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->dst_reg, (s16) __builtin_offsetof(struct net_device, ifindex)));
		break;
	case XDP_OFF(rx_queue_index):
		e(BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, XBUF_OFF(rxq)));
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->dst_reg, (s16) __builtin_offsetof(struct xdp_rxq_info, queue_index)));
		break;
	default:
		return 0;
	}
	return (u32)(e.p - insn_buf);
}

/* ---- prologues ---- */

// For a program that writes packet data: a cloned packet gets its own head first, and a
// packet that cannot have one ends the program with drop_code.
int unclone_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog, s32 drop_code)
{
	// A program that only reads packet data gets no prologue: 0 says that nothing was put in the
	// buffer.
	if (!direct_write)
		return 0;
	emitter e{insn_buf};
	// At entry BPF_REG_1 holds the context. BPF_REG_6 is free because the program has not run yet,
	// and it survives the helper call.
	e(BPF_LDX_MEM(BPF_B, BPF_REG_6, BPF_REG_1, kClonedByte));
	e(BPF_ALU32_IMM(BPF_AND, BPF_REG_6, 1));
	// Not cloned: skips the seven instructions up to the copied first one. Adding or removing an
	// instruction in between means changing this count.
	e(BPF_JMP_IMM(BPF_JEQ, BPF_REG_6, 0, 7));
	// A helper call destroys registers 1 to 5, so the context is kept here and put back before the
	// program starts.
	e(BPF_MOV64_REG(BPF_REG_6, BPF_REG_1));
	// Sets the length argument to 0.
	e(BPF_ALU64_REG(BPF_XOR, BPF_REG_2, BPF_REG_2));
	// The call is made by helper id, so each type with this prologue must offer skb_pull_data in
	// its helper set. Traffic control, tunnel transmit and sk_skb all do.
	e(BPF_EMIT_CALL_IMM(BPF_FUNC_skb_pull_data));
	// A result of 0 is success and jumps over the two instructions that load drop_code and leave.
	e(BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 2));
	e(BPF_MOV32_IMM(BPF_REG_0, drop_code));
	e(BPF_EXIT_INSN());
	e(BPF_MOV64_REG(BPF_REG_1, BPF_REG_6));
	// The block takes the place of the program's first instruction, so that one has to be repeated
	// at the end. Standing last, it keeps its distance to what follows, and a relative jump in it
	// still lands right.
	e(prog->insnsi[0]);
	return (int)(e.p - insn_buf);
}

// Frames and messages never share their data: a program writing them needs nothing first.
int bpf_noop_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

int tc_cls_act_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog)
{
	return unclone_prologue(insn_buf, direct_write, prog, TC_ACT_SHOT);
}

int sk_skb_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog)
{
	return unclone_prologue(insn_buf, direct_write, prog, SK_DROP);
}

/* ---- bpf_sock ---- */

#define SOCK_OFF(f) ((int)__builtin_offsetof(struct bpf_sock, f))
#define SOCK_END(f) (SOCK_OFF(f) + (int)sizeof(((struct bpf_sock *)0)->f))
#define IN_SOCK(off, f) within(off, SOCK_OFF(f), SOCK_END(f))

// These three are open to writing, and reads of them must also be a whole word.
// cg_sock_is_valid_access uses the same list to tie them to the socket creation hook.
bool sock_writable_field(int off) { return IN_SOCK(off, bound_dev_if) || IN_SOCK(off, mark) || IN_SOCK(off, priority); }

} // namespace

bool bpf_sock_is_valid_access(int off, int size, enum bpf_access_type type, struct bpf_insn_access_aux *info)
{
	// As in skb_ctx_check, size is known to be positive before it is used as a divisor.
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_sock) || off % size)
		return false;
	if (sock_writable_field(off))
		return size == 4;
	if (type == BPF_WRITE)
		return false;
	// Nothing reads the padding behind the port on its own.
	if (within(off, SOCK_END(dst_port), SOCK_OFF(dst_ip4)))
		return false;
	if (IN_SOCK(off, dst_port)) {
		// The port is 16 bits; a read must not reach into the padding behind it alone.
		if (off != SOCK_OFF(dst_port) || (size != 2 && size != 4))
			return false;
		// The field size is set to the access's own, so neither width counts as narrow. A 4-byte
		// read gets the 16-bit port zero-extended, still in network order and without the shift
		// that remote_port has.
		info->ctx_field_size = size;
		return true;
	}
	info->ctx_field_size = 4;
	return narrow_read_ok(size);
}

bool bpf_sock_common_is_valid_access(int off, int size, enum bpf_access_type type, struct bpf_insn_access_aux *info)
{
	// Request and time-wait sockets have no type, protocol, mark or priority.
	if (within(off, SOCK_OFF(type), SOCK_END(priority)))
		return false;
	return bpf_sock_is_valid_access(off, size, type, info);
}

// Works like convert_skb_access, but the source register points at the struct sock itself, so one
// load reaches a field. A return of 0 means the offset has no translation.
u32 bpf_sock_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				struct bpf_prog *, u32 *target_size)
{
	emitter e{insn_buf};
	int off = si->off;
	*target_size = 4;
	if (IN_SOCK(off, src_ip6) || IN_SOCK(off, dst_ip6)) {
		bool src = IN_SOCK(off, src_ip6);
		s16 f = src ? SK_OFF(__sk_common.skc_v6_rcv_saddr) : SK_OFF(__sk_common.skc_v6_daddr);
		int base = src ? SOCK_OFF(src_ip6) : SOCK_OFF(dst_ip6);
		// Keeps the offset inside the address: the second word of src_ip6 is read at
		// skc_v6_rcv_saddr + 4.
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, (s16)(f + (off - base))));
		return (u32)(e.p - insn_buf);
	}
	switch (off) {
	case SOCK_OFF(bound_dev_if):
		move(e, type, si, BPF_W, SK_OFF(__sk_common.skc_bound_dev_if));
		break;
	case SOCK_OFF(mark):
		move(e, type, si, BPF_W, SK_OFF(sk_mark));
		break;
	case SOCK_OFF(priority):
		move(e, type, si, BPF_W, SK_OFF(sk_priority));
		break;
	case SOCK_OFF(family):
		e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->src_reg, SK_OFF(__sk_common.skc_family)));
		*target_size = 2;
		break;
	case SOCK_OFF(type):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, (s16)kSkTypeWord));
		// The upper half of the word is the type and bits 8 to 15 are the protocol. From
		// 0x00011100 this keeps 0x00010000 and shifts it down to 1; the protocol case keeps 0x1100
		// and gets 17. The flags in the lowest byte are dropped by both.
		e(BPF_ALU32_IMM(BPF_AND, si->dst_reg, (s32)0xffff0000));
		e(BPF_ALU32_IMM(BPF_RSH, si->dst_reg, 16));
		break;
	case SOCK_OFF(protocol):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, (s16)kSkTypeWord));
		e(BPF_ALU32_IMM(BPF_AND, si->dst_reg, 0xff00));
		e(BPF_ALU32_IMM(BPF_RSH, si->dst_reg, 8));
		break;
	case SOCK_OFF(src_ip4):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SK_OFF(__sk_common.skc_rcv_saddr)));
		break;
	case SOCK_OFF(src_port):
		e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->src_reg, SK_OFF(__sk_common.skc_num)));
		*target_size = 2;
		break;
	case SOCK_OFF(dst_port):
		e(BPF_LDX_MEM(BPF_H, si->dst_reg, si->src_reg, SK_OFF(__sk_common.skc_dport)));
		*target_size = 2;
		break;
	case SOCK_OFF(dst_ip4):
		e(BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, SK_OFF(__sk_common.skc_daddr)));
		break;
	case SOCK_OFF(state):
		e(BPF_LDX_MEM(BPF_B, si->dst_reg, si->src_reg, SK_OFF(__sk_common.skc_state)));
		*target_size = 1;
		break;
	default:
		return 0;
	}
	return (u32)(e.p - insn_buf);
}

namespace {

// A group socket program: what its attach point lets it see and change.
bool cg_sock_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			     struct bpf_insn_access_aux *info)
{
	// With no program given, the rules of socket creation apply.
	u32 at = prog ? prog->expected_attach_type : BPF_CGROUP_INET_SOCK_CREATE;
	// The access type is not looked at, so outside socket creation these fields cannot even be
	// read.
	if (sock_writable_field(off)) {
		if (at != BPF_CGROUP_INET_SOCK_CREATE)
			return false;
	} else if (IN_SOCK(off, src_ip4)) {
		if (at != BPF_CGROUP_INET4_POST_BIND)
			return false;
	} else if (IN_SOCK(off, src_ip6)) {
		if (at != BPF_CGROUP_INET6_POST_BIND)
			return false;
	} else if (IN_SOCK(off, src_port)) {
		if (at != BPF_CGROUP_INET4_POST_BIND && at != BPF_CGROUP_INET6_POST_BIND)
			return false;
	}
	return bpf_sock_is_valid_access(off, size, type, info);
}

} // namespace

// Without a prologue nothing gives a cloned packet its own head, so this type must not be allowed
// direct writes to packet data. That holds for the other packet types below with a null
// gen_prologue as well.
const struct bpf_verifier_ops sk_filter_verifier_ops = {
	.get_func_proto = sk_filter_func_proto,
	.is_valid_access = sk_filter_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = ebpf_ld_abs_emit,
	.convert_ctx_access = bpf_convert_ctx_access,
};

// The converter leaves out the device test, so this table fits only hooks where the packet has a
// device.
const struct bpf_verifier_ops tc_cls_act_verifier_ops = {
	.get_func_proto = tc_cls_act_func_proto,
	.is_valid_access = tc_cls_act_is_valid_access,
	.gen_prologue = tc_cls_act_prologue,
	.gen_ld_abs = ebpf_ld_abs_emit,
	.convert_ctx_access = tc_cls_act_convert_ctx_access,
};

const struct bpf_verifier_ops cg_skb_verifier_ops = {
	.get_func_proto = cg_skb_func_proto,
	.is_valid_access = cg_skb_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
};

const struct bpf_verifier_ops lwt_in_verifier_ops = {
	.get_func_proto = lwt_in_func_proto,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
};

const struct bpf_verifier_ops lwt_out_verifier_ops = {
	.get_func_proto = lwt_out_func_proto,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
};

// Of the tunnel types, this one has the packet-writing helpers, and so it takes the unclone
// prologue from traffic control and ends with TC_ACT_SHOT when no private head can be made.
const struct bpf_verifier_ops lwt_xmit_verifier_ops = {
	.get_func_proto = lwt_xmit_func_proto,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = tc_cls_act_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
};

// Uses the output type's helpers, so it can read and pull a packet but has no helper here to
// rewrite it.
const struct bpf_verifier_ops lwt_seg6local_verifier_ops = {
	.get_func_proto = lwt_out_func_proto,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
};

// Helper set, prologue and converter belong together: the prologue's pull call resolves to
// sk_skb_pull_data through this table's helper set.
const struct bpf_verifier_ops sk_skb_verifier_ops = {
	.get_func_proto = sk_skb_func_proto,
	.is_valid_access = sk_skb_is_valid_access,
	.gen_prologue = sk_skb_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sk_skb_convert_ctx_access,
};

const struct bpf_verifier_ops flow_dissector_verifier_ops = {
	.get_func_proto = flow_dissector_func_proto,
	.is_valid_access = flow_dissector_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = flow_dissector_convert_ctx_access,
};

// The context is a socket and not a packet, hence the bpf_sock converter and no absolute loads.
const struct bpf_verifier_ops cg_sock_verifier_ops = {
	.get_func_proto = cg_sock_func_proto,
	.is_valid_access = cg_sock_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_sock_convert_ctx_access,
};

// Frame data can be written in place, so the prologue slot holds a function that adds nothing and
// not a null.
const struct bpf_verifier_ops xdp_verifier_ops = {
	.get_func_proto = xdp_func_proto,
	.is_valid_access = xdp_is_valid_access,
	.gen_prologue = bpf_noop_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = xdp_convert_ctx_access,
};

const struct bpf_prog_ops sk_filter_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops tc_cls_act_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops cg_skb_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops lwt_in_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops lwt_out_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops lwt_xmit_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops lwt_seg6local_prog_ops = {.test_run = bpf_prog_test_run_skb};
// A null test_run means programs of this type cannot be run on test input; the group socket type
// below is the other one.
const struct bpf_prog_ops sk_skb_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops flow_dissector_prog_ops = {.test_run = bpf_prog_test_run_flow_dissector};
const struct bpf_prog_ops cg_sock_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops xdp_prog_ops = {.test_run = bpf_prog_test_run_xdp};
