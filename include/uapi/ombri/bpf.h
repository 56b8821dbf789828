/* The BPF instruction set as user space writes it: the instruction record, the opcode
 * fields, the program, attach and map type numbers and the helper numbering. */
#ifndef UAPI_OMBRI_BPF_H
#define UAPI_OMBRI_BPF_H

#include <uapi/ombri/types.h>

/* Instruction classes (code & 0x07). */
#define BPF_CLASS(code) ((code) & 0x07)
/* The eight classes use up the three low bits. The class decides how the other five bits are read,
   so it must be decoded first. */
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_JMP32 0x06
/* Works on the full 64 bits. BPF_ALU works on the low 32 and clears the upper half of the
   destination. */
#define BPF_ALU64 0x07

/* Load and store fields: size and mode. */
#define BPF_SIZE(code) ((code) & 0x18)
/* The codes do not rise with the size: W is 4 bytes, H 2, B 1 and DW 8. */
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_DW 0x18
#define BPF_MODE(code) ((code) & 0xe0)
/* With BPF_LD and BPF_DW this is opcode 0x18, the 64-bit immediate load. It takes up two
   instruction slots, the second holding the upper 32 bits in its imm, so a walk over the code must
   step by two and no jump may land between them. */
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0
/* With BPF_STX, adds the source register to memory atomically, for word and double-word sizes. */
#define BPF_XADD 0xc0

/* ALU and jump fields: operation and source. */
#define BPF_OP(code) ((code) & 0xf0)
/* The operation sits in the top four bits. Opcode 0x0f is BPF_ALU64 | BPF_ADD | BPF_X, a 64-bit
   add of a register; 0x07 is the same add with an immediate. */
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_MOD 0x90
#define BPF_XOR 0xa0
#define BPF_MOV 0xb0
#define BPF_ARSH 0xc0
/* Byte swap. The source bit here picks the target order, BPF_TO_LE or BPF_TO_BE, and imm gives the
   width of 16, 32 or 64 bits. */
#define BPF_END 0xd0
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
#define BPF_SRC(code) ((code) & 0x08)
/* BPF_K takes the operand from imm, BPF_X from src_reg. */
#define BPF_K 0x00
#define BPF_X 0x08

/* The jump operations reuse the values of the ALU ones: 0x10 is BPF_JEQ in a jump class and
   BPF_SUB in an ALU class. The class must be known before this field is read. */
#define BPF_JA 0x00
#define BPF_JEQ 0x10
/* JGT, JGE, JLT and JLE compare unsigned, and the forms with an S compare signed. A register
   holding -1 is above 1 for JGT but not for JSGT. */
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40
#define BPF_JNE 0x50
#define BPF_JSGT 0x60
#define BPF_JSGE 0x70
/* Calls are 0x85 and exits 0x95 in the BPF_JMP class. */
#define BPF_CALL 0x80
#define BPF_EXIT 0x90
#define BPF_JLT 0xa0
#define BPF_JLE 0xb0
#define BPF_JSLT 0xc0
#define BPF_JSLE 0xd0

/* Registers. */
enum {
	/* Register 0 holds results and the program's return value, 1 to 5 pass arguments and are lost
	   across a call, and 6 to 9 survive it. */
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	/* The frame pointer, readable but not writable; the stack lies below it at negative offsets. */
	BPF_REG_10,
	/* Comes out as 11, the number of registers, so it can size a register array. */
	__MAX_BPF_REG,
};
#define MAX_BPF_REG __MAX_BPF_REG

#define BPF_MAXINSNS 4096

/* One 8-byte slot: 1 for the opcode, 1 for the two register numbers, 2 for off and 4 for imm.
   Programs are plain arrays of these, so the size cannot change. */
struct bpf_insn {
	__u8 code;
	__u8 dst_reg : 4;
	__u8 src_reg : 4;
	/* A signed byte offset for memory access. For a jump it counts instructions from the one after
	   the jump, so 0 falls through and -1 jumps to itself. */
	__s16 off;
	__s32 imm;
};

/* Pseudo sources of the wide immediate load and of calls. */
#define BPF_PSEUDO_MAP_FD 1
/* src_reg of a wide load: the first imm is a map descriptor and the second an offset into the
   map's value, so the register gets an address inside the value. */
#define BPF_PSEUDO_MAP_VALUE 2
/* Has the value of BPF_PSEUDO_MAP_FD without clashing, as it is looked at in call instructions. It
   marks imm as a relative distance to a function in the program, not a helper number. */
#define BPF_PSEUDO_CALL 1

/* Room for the closing NUL is included, so a name has at most 15 characters. */
#define BPF_OBJ_NAME_LEN 16U
#define BPF_TAG_SIZE 8

/* Values follow from position and are part of the ABI: BPF_PROG_TYPE_XDP is 6 because six entries
   stand before it. Add new types just before the __MAX entry, which then counts them. */
enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC,
	BPF_PROG_TYPE_SOCKET_FILTER,
	BPF_PROG_TYPE_KPROBE,
	BPF_PROG_TYPE_SCHED_CLS,
	BPF_PROG_TYPE_SCHED_ACT,
	BPF_PROG_TYPE_TRACEPOINT,
	BPF_PROG_TYPE_XDP,
	BPF_PROG_TYPE_PERF_EVENT,
	BPF_PROG_TYPE_CGROUP_SKB,
	BPF_PROG_TYPE_CGROUP_SOCK,
	BPF_PROG_TYPE_LWT_IN,
	BPF_PROG_TYPE_LWT_OUT,
	BPF_PROG_TYPE_LWT_XMIT,
	BPF_PROG_TYPE_SOCK_OPS,
	BPF_PROG_TYPE_SK_SKB,
	BPF_PROG_TYPE_CGROUP_DEVICE,
	BPF_PROG_TYPE_SK_MSG,
	BPF_PROG_TYPE_RAW_TRACEPOINT,
	BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
	BPF_PROG_TYPE_LWT_SEG6LOCAL,
	BPF_PROG_TYPE_LIRC_MODE2,
	BPF_PROG_TYPE_SK_REUSEPORT,
	BPF_PROG_TYPE_FLOW_DISSECTOR,
	BPF_PROG_TYPE_CGROUP_SYSCTL,
	BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE,
	BPF_PROG_TYPE_CGROUP_SOCKOPT,
	__MAX_BPF_PROG_TYPE,
};

/* There is no unspecified entry at 0: a zeroed attach type means BPF_CGROUP_INET_INGRESS. As with
   the program types, new values go at the end. */
enum bpf_attach_type {
	BPF_CGROUP_INET_INGRESS,
	BPF_CGROUP_INET_EGRESS,
	BPF_CGROUP_INET_SOCK_CREATE,
	BPF_CGROUP_SOCK_OPS,
	BPF_SK_SKB_STREAM_PARSER,
	BPF_SK_SKB_STREAM_VERDICT,
	BPF_CGROUP_DEVICE,
	BPF_SK_MSG_VERDICT,
	BPF_CGROUP_INET4_BIND,
	BPF_CGROUP_INET6_BIND,
	BPF_CGROUP_INET4_CONNECT,
	BPF_CGROUP_INET6_CONNECT,
	BPF_CGROUP_INET4_POST_BIND,
	BPF_CGROUP_INET6_POST_BIND,
	BPF_CGROUP_UDP4_SENDMSG,
	BPF_CGROUP_UDP6_SENDMSG,
	BPF_LIRC_MODE2,
	BPF_FLOW_DISSECTOR,
	BPF_CGROUP_SYSCTL,
	BPF_CGROUP_UDP4_RECVMSG,
	BPF_CGROUP_UDP6_RECVMSG,
	BPF_CGROUP_GETSOCKOPT,
	BPF_CGROUP_SETSOCKOPT,
	__MAX_BPF_ATTACH_TYPE,
};

/* Numbered by position like the program types, with 0 kept as no type, so that a zeroed creation
   record names no usable map. */
enum bpf_map_type {
	BPF_MAP_TYPE_UNSPEC,
	BPF_MAP_TYPE_HASH,
	BPF_MAP_TYPE_ARRAY,
	BPF_MAP_TYPE_PROG_ARRAY,
	BPF_MAP_TYPE_PERF_EVENT_ARRAY,
	BPF_MAP_TYPE_PERCPU_HASH,
	BPF_MAP_TYPE_PERCPU_ARRAY,
	BPF_MAP_TYPE_STACK_TRACE,
	BPF_MAP_TYPE_CGROUP_ARRAY,
	BPF_MAP_TYPE_LRU_HASH,
	BPF_MAP_TYPE_LRU_PERCPU_HASH,
	BPF_MAP_TYPE_LPM_TRIE,
	BPF_MAP_TYPE_ARRAY_OF_MAPS,
	BPF_MAP_TYPE_HASH_OF_MAPS,
	BPF_MAP_TYPE_DEVMAP,
	BPF_MAP_TYPE_SOCKMAP,
	BPF_MAP_TYPE_CPUMAP,
	BPF_MAP_TYPE_XSKMAP,
	BPF_MAP_TYPE_SOCKHASH,
	BPF_MAP_TYPE_CGROUP_STORAGE,
	BPF_MAP_TYPE_REUSEPORT_SOCKARRAY,
	BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE,
	BPF_MAP_TYPE_QUEUE,
	BPF_MAP_TYPE_STACK,
	BPF_MAP_TYPE_SK_STORAGE,
	BPF_MAP_TYPE_DEVMAP_HASH,
	__MAX_BPF_MAP_TYPE,
};

/* The helpers by number, in order from 0: FN(name) for each. */
#define __BPF_FUNC_MAPPER(FN) \
	FN(unspec), FN(map_lookup_elem), FN(map_update_elem), FN(map_delete_elem), FN(probe_read), \
	FN(ktime_get_ns), FN(trace_printk), FN(get_prandom_u32), FN(get_smp_processor_id), \
	FN(skb_store_bytes), FN(l3_csum_replace), FN(l4_csum_replace), FN(tail_call), FN(clone_redirect), \
	FN(get_current_pid_tgid), FN(get_current_uid_gid), FN(get_current_comm), FN(get_cgroup_classid), \
	FN(skb_vlan_push), FN(skb_vlan_pop), FN(skb_get_tunnel_key), FN(skb_set_tunnel_key), \
	FN(perf_event_read), FN(redirect), FN(get_route_realm), FN(perf_event_output), FN(skb_load_bytes), \
	FN(get_stackid), FN(csum_diff), FN(skb_get_tunnel_opt), FN(skb_set_tunnel_opt), FN(skb_change_proto), \
	FN(skb_change_type), FN(skb_under_cgroup), FN(get_hash_recalc), FN(get_current_task), \
	FN(probe_write_user), FN(current_task_under_cgroup), FN(skb_change_tail), FN(skb_pull_data), \
	FN(csum_update), FN(set_hash_invalid), FN(get_numa_node_id), FN(skb_change_head), \
	FN(xdp_adjust_head), FN(probe_read_str), FN(get_socket_cookie), FN(get_socket_uid), FN(set_hash), \
	FN(setsockopt), FN(skb_adjust_room), FN(redirect_map), FN(sk_redirect_map), FN(sock_map_update), \
	FN(xdp_adjust_meta), FN(perf_event_read_value), FN(perf_prog_read_value), FN(getsockopt), \
	FN(override_return), FN(sock_ops_cb_flags_set), FN(msg_redirect_map), FN(msg_apply_bytes), \
	FN(msg_cork_bytes), FN(msg_pull_data), FN(bind), FN(xdp_adjust_tail), FN(skb_get_xfrm_state), \
	FN(get_stack), FN(skb_load_bytes_relative), FN(fib_lookup), FN(sock_hash_update), \
	FN(msg_redirect_hash), FN(sk_redirect_hash), FN(lwt_push_encap), FN(lwt_seg6_store_bytes), \
	FN(lwt_seg6_adjust_srh), FN(lwt_seg6_action), FN(rc_repeat), FN(rc_keydown), FN(skb_cgroup_id), \
	FN(get_current_cgroup_id), FN(get_local_storage), FN(sk_select_reuseport), \
	FN(skb_ancestor_cgroup_id), FN(sk_lookup_tcp), FN(sk_lookup_udp), FN(sk_release), \
	FN(map_push_elem), FN(map_pop_elem), FN(map_peek_elem), FN(msg_push_data), FN(msg_pop_data), \
	FN(rc_pointer_rel), FN(spin_lock), FN(spin_unlock), FN(sk_fullsock), FN(tcp_sock), \
	FN(skb_ecn_set_ce), FN(get_listener_sock), FN(skc_lookup_tcp), FN(tcp_check_syncookie), \
	FN(sysctl_get_name), FN(sysctl_get_current_value), FN(sysctl_get_new_value), \
	FN(sysctl_set_new_value), FN(strtol), FN(strtoul), FN(sk_storage_get), FN(sk_storage_delete), \
	FN(send_signal), FN(tcp_gen_syncookie), FN(skb_output), FN(probe_read_user), \
	FN(probe_read_kernel), FN(probe_read_user_str), FN(probe_read_kernel_str), FN(tcp_send_ack), \
	FN(send_signal_thread), FN(jiffies64), FN(read_branch_records), FN(get_ns_current_pid_tgid), \
	FN(xdp_output), FN(get_netns_cookie), FN(get_current_ancestor_cgroup_id), FN(sk_assign), \
	FN(ktime_get_boot_ns)

/* Turns a name of the list into an enumerator, so map_lookup_elem becomes BPF_FUNC_map_lookup_elem
   with value 1. The number is what a call instruction carries in imm, so a helper inserted in the
   middle of the list would redirect the calls of existing programs. */
#define __BPF_ENUM_FN(x) BPF_FUNC_##x
enum bpf_func_id {
	__BPF_FUNC_MAPPER(__BPF_ENUM_FN),
	__BPF_FUNC_MAX_ID,
};
#undef __BPF_ENUM_FN

/* The commands of the bpf system call. */
enum bpf_cmd {
	/* Numbered from 0 in this order: BPF_PROG_LOAD is 5. The command selects which member of union
	   bpf_attr is read. */
	BPF_MAP_CREATE,
	BPF_MAP_LOOKUP_ELEM,
	BPF_MAP_UPDATE_ELEM,
	BPF_MAP_DELETE_ELEM,
	BPF_MAP_GET_NEXT_KEY,
	BPF_PROG_LOAD,
	BPF_OBJ_PIN,
	BPF_OBJ_GET,
	BPF_PROG_ATTACH,
	BPF_PROG_DETACH,
	BPF_PROG_TEST_RUN,
	BPF_PROG_GET_NEXT_ID,
	BPF_MAP_GET_NEXT_ID,
	BPF_PROG_GET_FD_BY_ID,
	BPF_MAP_GET_FD_BY_ID,
	BPF_OBJ_GET_INFO_BY_FD,
	BPF_PROG_QUERY,
	BPF_RAW_TRACEPOINT_OPEN,
	BPF_BTF_LOAD,
	BPF_BTF_GET_FD_BY_ID,
	BPF_TASK_FD_QUERY,
	BPF_MAP_LOOKUP_AND_DELETE_ELEM,
	BPF_MAP_FREEZE,
	BPF_BTF_GET_NEXT_ID,
};

/* Element-command flags. */
#define BPF_ANY 0
/* ANY, NOEXIST and EXIST are alternatives for an update: create or replace, create alone, replace
   alone. BPF_F_LOCK is a separate bit that can be added, giving 6 with BPF_EXIST. */
#define BPF_NOEXIST 1
#define BPF_EXIST 2
#define BPF_F_LOCK 4

/* Map creation flags. */
#define BPF_F_NO_PREALLOC (1U << 0)
#define BPF_F_NO_COMMON_LRU (1U << 1)
/* Makes the numa_node field of the creation record count. Without it a 0 there could not be told
   from a wish for node 0. */
#define BPF_F_NUMA_NODE (1U << 2)
/* RDONLY and WRONLY limit what the map's descriptor allows through the system call; the _PROG pair
   further down limits the programs' own access. */
#define BPF_F_RDONLY (1U << 3)
#define BPF_F_WRONLY (1U << 4)
#define BPF_F_STACK_BUILD_ID (1U << 5)
#define BPF_F_ZERO_SEED (1U << 6)
#define BPF_F_RDONLY_PROG (1U << 7)
#define BPF_F_WRONLY_PROG (1U << 8)
#define BPF_F_CLONE (1U << 9)

/* bpf_sk_storage_get: make the value when the socket has none. */
#define BPF_SK_STORAGE_GET_F_CREATE (1ULL << 0)

/* Stack helper flags: frames to skip in the low byte, then the choices. */
#define BPF_F_SKIP_FIELD_MASK 0xffULL
/* Skipping 3 frames of the user stack is 0x100 | 3 = 0x103. More than 255 frames cannot be
   skipped, as bit 8 is already this flag. */
#define BPF_F_USER_STACK (1ULL << 8)
#define BPF_F_FAST_STACK_CMP (1ULL << 9)
#define BPF_F_REUSE_STACKID (1ULL << 10)
#define BPF_F_USER_BUILD_ID (1ULL << 11)

/* A user frame of a stack-trace map with build ids: the file's build id and the offset in
 * it, or the raw address when the file could not be read. */
#define BPF_BUILD_ID_SIZE 20
enum bpf_stack_build_id_status {
	BPF_STACK_BUILD_ID_EMPTY = 0,
	BPF_STACK_BUILD_ID_VALID = 1,
	BPF_STACK_BUILD_ID_IP = 2,
};
/* status says how to read the union: offset when VALID, ip when IP. The 4-byte status and 20-byte
   id end at 24, so the 8-byte union needs no padding and a frame takes 32 bytes. */
struct bpf_stack_build_id {
	__s32 status;
	unsigned char build_id[BPF_BUILD_ID_SIZE];
	union {
		__u64 offset;
		__u64 ip;
	};
};

/* The key of a longest-prefix-match trie: the number of significant leading bits, then
 * the prefix bytes, most significant bit first. */
struct bpf_lpm_trie_key {
	/* Counted in bits and limited by the data size. For IPv4 the data is 4 bytes, so key_size is 8
	   and prefixlen runs from 0 to 32. */
	__u32 prefixlen;
	/* Adds nothing to sizeof, which is 4; the caller allocates the prefix bytes behind the
	   structure. */
	__u8 data[0];
};

/* The command record: one member per command group, 112 bytes in all; user pointers travel
 * as u64 so that both ABIs share one layout. */
union bpf_attr {
	/* BPF_MAP_CREATE. The type decides which sizes are valid. inner_map_fd is a sample map for the
	   map-in-map types, from which the shape of the inner maps is taken. */
	struct {
		__u32 map_type;
		__u32 key_size;
		__u32 value_size;
		__u32 max_entries;
		__u32 map_flags;
		__u32 inner_map_fd;
		__u32 numa_node;
		char map_name[BPF_OBJ_NAME_LEN];
		__u32 map_ifindex;
		__u32 btf_fd;
		__u32 btf_key_type_id;
		__u32 btf_value_type_id;
	};
	/* The element commands. key is 8-aligned, which leaves 4 unnamed bytes behind map_fd on both
	   ABIs; clear the whole union before filling it in. */
	struct {
		__u32 map_fd;
		__aligned_u64 key;
		/* BPF_MAP_GET_NEXT_KEY writes its answer through next_key, while the other element
		   commands use the same slot for the value. */
		union {
			__aligned_u64 value;
			__aligned_u64 next_key;
		};
		__u64 flags;
	};
	/* BPF_PROG_LOAD. This is the largest member: it ends at byte 108, which alignment rounds up to
	   the union's 112. */
	struct {
		__u32 prog_type;
		__u32 insn_cnt;
		__aligned_u64 insns;
		/* Fills bytes 16 to 23, which keeps log_level at offset 24; removing it would shift the
		   fields after it. */
		__aligned_u64 load_ignored;
		__u32 log_level;
		__u32 log_size;
		__aligned_u64 log_buf;
		__u32 kern_version;
		__u32 prog_flags;
		char prog_name[BPF_OBJ_NAME_LEN];
		__u32 prog_ifindex;
		/* Some program types are checked against the hook they will be attached to, so the hook
		   must be named at load time. A zero left here reads as BPF_CGROUP_INET_INGRESS. */
		__u32 expected_attach_type;
		__u32 prog_btf_fd;
		__u32 func_info_rec_size;
		__aligned_u64 func_info;
		__u32 func_info_cnt;
		__u32 line_info_rec_size;
		__aligned_u64 line_info;
		__u32 line_info_cnt;
	};
	/* Pin and get by path. Pinning reads bpf_fd as the object to pin; getting returns a new
	   descriptor as the call's result. */
	struct {
		__aligned_u64 pathname;
		__u32 bpf_fd;
		__u32 file_flags;
	};
	/* Attach and detach: target_fd names what is attached to, for instance a cgroup directory, and
	   attach_bpf_fd the program. */
	struct {
		__u32 target_fd;
		__u32 attach_bpf_fd;
		__u32 attach_type;
		__u32 attach_flags;
	};
	/* BPF_PROG_TEST_RUN. retval and duration are written by the kernel. data_size_out carries the
	   room of data_out in and the size of the result out; repeat runs the program that many times,
	   and duration is the average of one run. */
	struct {
		__u32 prog_fd;
		__u32 retval;
		__u32 data_size_in;
		__u32 data_size_out;
		__aligned_u64 data_in;
		__aligned_u64 data_out;
		__u32 repeat;
		__u32 duration;
		__u32 ctx_size_in;
		__u32 ctx_size_out;
		__aligned_u64 ctx_in;
		__aligned_u64 ctx_out;
	} test;
	/* The id commands. The get-next commands take start_id and write to next_id the next higher id
	   in use, so a walk starts at 0 and feeds each answer back until the call fails. The get-by-id
	   commands read the same first word as the id wanted. */
	struct {
		union {
			__u32 start_id;
			__u32 prog_id;
			__u32 map_id;
			__u32 btf_id;
		};
		__u32 next_id;
		__u32 open_flags;
	};
	/* info_len is the caller's buffer size in and the number of bytes filled out, which lets older
	   and newer callers use records of different lengths. */
	struct {
		__u32 bpf_fd;
		__u32 info_len;
		__aligned_u64 info;
	} info;
	struct {
		__aligned_u64 btf;
		__aligned_u64 btf_log_buf;
		__u32 btf_size;
		__u32 btf_log_size;
		__u32 btf_log_level;
	};
	/* prog_cnt is the room of the prog_ids array in and the number of attached programs out;
	   attach_flags is an answer, not an input. */
	struct {
		__u32 target_fd;
		__u32 attach_type;
		__u32 query_flags;
		__u32 attach_flags;
		__aligned_u64 prog_ids;
		__u32 prog_cnt;
	} query;
	struct {
		__aligned_u64 name;
		__u32 prog_fd;
	} raw_tracepoint;
	/* pid and fd choose the descriptor; the kernel fills in what it found. buf_len is the room for
	   the name in and its length out. */
	struct {
		__u32 pid;
		__u32 fd;
		__u32 flags;
		__u32 buf_len;
		__aligned_u64 buf;
		__u32 prog_id;
		__u32 fd_type;
		__aligned_u64 probe_offset;
		__aligned_u64 probe_addr;
	} task_fd_query;
	/* Spells out the union's size. A member that outgrows 112 bytes would change sizeof, which
	   callers pass to the system call. */
	__u8 __bytes[112];
} __attribute__((aligned(8)));


/* Load flags, attach flags and the query flag. */
#define BPF_F_STRICT_ALIGNMENT (1U << 0)
#define BPF_F_ANY_ALIGNMENT (1U << 1)
#define BPF_F_TEST_RND_HI32 (1U << 2)
#define BPF_F_TEST_STATE_FREQ (1U << 3)
/* Bits start again at 0 because these go into attach_flags. The value 1 is BPF_F_STRICT_ALIGNMENT
   in prog_flags, this flag in attach_flags and BPF_F_QUERY_EFFECTIVE in query_flags. */
#define BPF_F_ALLOW_OVERRIDE (1U << 0)
#define BPF_F_ALLOW_MULTI (1U << 1)
#define BPF_F_QUERY_EFFECTIVE (1U << 0)

/* What a descriptor of BPF_TASK_FD_QUERY is attached through. */
enum bpf_task_fd_type {
	BPF_FD_TYPE_RAW_TRACEPOINT,
	BPF_FD_TYPE_TRACEPOINT,
	BPF_FD_TYPE_KPROBE,
	BPF_FD_TYPE_KRETPROBE,
	BPF_FD_TYPE_UPROBE,
	BPF_FD_TYPE_URETPROBE,
};

/* The information record of a program (BPF_OBJ_GET_INFO_BY_FD); the u64 fields name user
 * buffers the caller offers, the nr_ fields their room in and the kernel's count out. */
struct bpf_prog_info {
	__u32 type;
	__u32 id;
	__u8 tag[BPF_TAG_SIZE];
	__u32 jited_prog_len;
	__u32 xlated_prog_len;
	__aligned_u64 jited_prog_insns;
	__aligned_u64 xlated_prog_insns;
	__u64 load_time;
	__u32 created_by_uid;
	__u32 nr_map_ids;
	__aligned_u64 map_ids;
	char name[BPF_OBJ_NAME_LEN];
	__u32 ifindex;
	__u32 gpl_compatible : 1;
	/* Fills the rest of the flag's word. The fields so far end at 88, so netns_dev is aligned
	   without hidden padding on either ABI. */
	__u32 : 31;
	__u64 netns_dev;
	__u64 netns_ino;
	__u32 nr_jited_ksyms;
	__u32 nr_jited_func_lens;
	__aligned_u64 jited_ksyms;
	__aligned_u64 jited_func_lens;
	__u32 btf_id;
	__u32 func_info_rec_size;
	__aligned_u64 func_info;
	__u32 nr_func_info;
	__u32 nr_line_info;
	__aligned_u64 line_info;
	__aligned_u64 jited_line_info;
	__u32 nr_jited_line_info;
	__u32 line_info_rec_size;
	__u32 jited_line_info_rec_size;
	__u32 nr_prog_tags;
	__aligned_u64 prog_tags;
	/* Totals over the program's runs, so the mean cost is run_time_ns / run_cnt: 5000 ns in 20
	   runs is 250 ns. run_cnt can be 0 and must be checked before dividing. */
	__u64 run_time_ns;
	__u64 run_cnt;
} __attribute__((aligned(8)));

/* What an XDP program returns for a frame. */
enum xdp_action {
	/* Zero is the error verdict, so a program that fails and returns 0 loses the frame and does
	   not let it pass. It is meant for faults; a wanted drop is XDP_DROP. */
	XDP_ABORTED = 0,
	XDP_DROP,
	XDP_PASS,
	XDP_TX,
	XDP_REDIRECT,
};

/* The information record of a type-information object. */
struct bpf_btf_info {
	__aligned_u64 btf;
	__u32 btf_size;
	__u32 id;
} __attribute__((aligned(8)));

/* The information record of a map. */
struct bpf_map_info {
	__u32 type;
	__u32 id;
	__u32 key_size;
	__u32 value_size;
	__u32 max_entries;
	__u32 map_flags;
	char name[BPF_OBJ_NAME_LEN];
	__u32 ifindex;
	/* Named padding after ifindex, which ends at 44, so that netns_dev starts at 48 on both ABIs. */
	__u32 : 32;
	__u64 netns_dev;
	__u64 netns_ino;
	__u32 btf_id;
	__u32 btf_key_type_id;
	__u32 btf_value_type_id;
	__u32 : 32;
} __attribute__((aligned(8)));

/* The key of a cgroup storage element: the group's directory id and the attach type. */
struct bpf_cgroup_storage_key {
	__u64 cgroup_inode_id;
	__u32 attach_type;
};

/* The context of a device-access program: access bits << 16 | device type, and the numbers. */
#define BPF_DEVCG_ACC_MKNOD (1ULL << 0)
#define BPF_DEVCG_ACC_READ (1ULL << 1)
#define BPF_DEVCG_ACC_WRITE (1ULL << 2)
#define BPF_DEVCG_DEV_BLOCK (1ULL << 0)
#define BPF_DEVCG_DEV_CHAR (1ULL << 1)
/* For a block device opened to read and write, access_type is (2 | 4) << 16 | 1 = 0x60001. Test
   the two halves apart, since bit 0 means MKNOD in one and BLOCK in the other. */
struct bpf_cgroup_dev_ctx {
	__u32 access_type;
	__u32 major;
	__u32 minor;
};

/* The context of a sysctl program, and the name helper's flag for the entry's own name. */
struct bpf_sysctl {
	__u32 write;
	__u32 file_pos;
};
#define BPF_F_SYSCTL_BASE_NAME (1ULL << 0)

/* The context of a socket-option program; the pointers are 8 bytes on every ABI. */
struct bpf_sockopt {
	/* The unnamed 64-bit field widens the pointer to 8 bytes where pointers have 4. The same union
	   is used for the other pointers of the program contexts. */
	union {
		struct bpf_sock *sk;
		__u64 : 64;
	} __attribute__((aligned(8)));
	union {
		void *optval;
		__u64 : 64;
	} __attribute__((aligned(8)));
	/* One past the last byte of the value. A program must compare against it before it reads
	   through optval, or it is refused at load. */
	union {
		void *optval_end;
		__u64 : 64;
	} __attribute__((aligned(8)));
	__s32 level;
	__s32 optname;
	__s32 optlen;
	__s32 retval;
};

/* ---- Networking programs ---- */

/* Flags of the packet helpers. */
#define BPF_F_RECOMPUTE_CSUM (1ULL << 0)
#define BPF_F_INVALIDATE_HASH (1ULL << 1)
/* The low four bits give the size of the changed field, 2 or 4 bytes. A 2-byte field that is also
   part of the pseudo header is BPF_F_PSEUDO_HDR | 2 = 0x12. */
#define BPF_F_HDR_FIELD_MASK 0xfULL
#define BPF_F_PSEUDO_HDR (1ULL << 4)
#define BPF_F_MARK_MANGLED_0 (1ULL << 5)
#define BPF_F_MARK_ENFORCE (1ULL << 6)
/* Flags restart at bit 0 for each group of helpers: 1 is BPF_F_RECOMPUTE_CSUM, BPF_F_INGRESS or
   BPF_F_TUNINFO_IPV6 depending on the helper it is given to. */
#define BPF_F_INGRESS (1ULL << 0)
#define BPF_F_TUNINFO_IPV6 (1ULL << 0)
#define BPF_F_ZERO_CSUM_TX (1ULL << 1)
#define BPF_F_DONT_FRAGMENT (1ULL << 2)
#define BPF_F_SEQ_NUMBER (1ULL << 3)
#define BPF_F_INDEX_MASK 0xffffffffULL

/* A perf counter as perf_event_read_value reads it. */
struct bpf_perf_event_value {
	__u64 counter;
	__u64 enabled;
	__u64 running;
};
/* All ones in the index part, which stands for the entry of the CPU the program runs on. */
#define BPF_F_CURRENT_CPU BPF_F_INDEX_MASK
/* 20 bits above the index: the number of context bytes to append to a sample. To add 64 bytes,
   pass 64ULL << 32 along with the index. */
#define BPF_F_CTXLEN_MASK (0xfffffULL << 32)
#define BPF_F_ADJ_ROOM_FIXED_GSO (1ULL << 0)
#define BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 (1ULL << 1)
#define BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 (1ULL << 2)
#define BPF_F_ADJ_ROOM_ENCAP_L4_GRE (1ULL << 3)
#define BPF_F_ADJ_ROOM_ENCAP_L4_UDP (1ULL << 4)
#define BPF_ADJ_ROOM_ENCAP_L2_MASK 0xffULL
#define BPF_ADJ_ROOM_ENCAP_L2_SHIFT 56
/* Puts the length of a link header in the top byte: 14 becomes 0x0e00000000000000. The cast comes
   first because a shift by 56 is undefined for an int, and the mask cuts lengths above 255. */
#define BPF_F_ADJ_ROOM_ENCAP_L2(len) (((__u64)(len) & BPF_ADJ_ROOM_ENCAP_L2_MASK) << BPF_ADJ_ROOM_ENCAP_L2_SHIFT)
enum bpf_adj_room_mode {
	BPF_ADJ_ROOM_NET,
	BPF_ADJ_ROOM_MAC,
};
enum bpf_hdr_start_off {
	BPF_HDR_START_MAC,
	BPF_HDR_START_NET,
};
#define BPF_SOCK_OPS_ALL_CB_FLAGS 0xf
#define TCP_BPF_IW 1001
#define TCP_BPF_SNDCWND_CLAMP 1002

/* Verdicts of the traffic-control, stream and reuseport programs. */
#define TC_ACT_UNSPEC (-1)
/* UNSPEC leaves the verdict to the classifier's configured action, OK lets the packet on, SHOT
   drops it, and REDIRECT is what bpf_redirect returns for the program to hand back. */
#define TC_ACT_OK 0
#define TC_ACT_SHOT 2
#define TC_ACT_REDIRECT 7
enum sk_action {
	SK_DROP = 0,
	SK_PASS,
};
/* Results of the flow dissector's program. */
enum flow_dissector_bpf_ret {
	/* Equal to TC_ACT_OK, and BPF_DROP to TC_ACT_SHOT; hence the jump from 0 to 2. */
	BPF_OK = 0,
	BPF_DROP = 2,
};

/* The packet as a program sees it. Pointer fields are 8 bytes on every ABI. */
struct __sk_buff {
	/* This is a view, not the kernel's packet: accesses at these offsets are rewritten at load
	   time to reach the real fields. Offsets are thus ABI, and new fields go at the end. */
	__u32 len;
	__u32 pkt_type;
	__u32 mark;
	__u32 queue_mapping;
	__u32 protocol;
	__u32 vlan_present;
	__u32 vlan_tci;
	__u32 vlan_proto;
	__u32 priority;
	__u32 ingress_ifindex;
	__u32 ifindex;
	__u32 tc_index;
	__u32 cb[5];
	__u32 hash;
	__u32 tc_classid;
	/* Declared as 32 bits, but a program's load yields a full packet pointer. It must be compared
	   with data_end before bytes behind it are read. */
	__u32 data;
	__u32 data_end;
	__u32 napi_id;
	__u32 family;
	__u32 remote_ip4;
	__u32 local_ip4;
	__u32 remote_ip6[4];
	__u32 local_ip6[4];
	/* In network byte order, whereas local_port is in host order; comparing the two needs a
	   conversion. */
	__u32 remote_port;
	__u32 local_port;
	__u32 data_meta;
	union {
		struct bpf_flow_keys *flow_keys;
		__u64 : 64;
	} __attribute__((aligned(8)));
	__u64 tstamp;
	__u32 wire_len;
	__u32 gso_segs;
	union {
		struct bpf_sock *sk;
		__u64 : 64;
	} __attribute__((aligned(8)));
	/* Ends at 180; the 8-byte alignment pads the structure to 184. */
	__u32 gso_size;
};

/* A socket as a program sees it. */
struct bpf_sock {
	__u32 bound_dev_if;
	__u32 family;
	__u32 type;
	__u32 protocol;
	__u32 mark;
	__u32 priority;
	__u32 src_ip4;
	__u32 src_ip6[4];
	__u32 src_port;
	/* Two bytes in network order, with named padding behind to keep dst_ip4 on a 4-byte boundary.
	   src_port is in host order. */
	__u16 dst_port;
	__u16 : 16;
	__u32 dst_ip4;
	__u32 dst_ip6[4];
	__u32 state;
};

/* What a flow-dissector program fills in. */
struct bpf_flow_keys {
	/* The offsets of the network and transport headers. A dissector that steps over a header moves
	   thoff along. */
	__u16 nhoff;
	__u16 thoff;
	__u16 addr_proto;
	__u8 is_frag;
	__u8 is_first_frag;
	__u8 is_encap;
	__u8 ip_proto;
	__u16 n_proto;
	__u16 sport;
	__u16 dport;
	/* addr_proto tells which pair of addresses is valid. The IPv6 pair needs 32 bytes, which
	   places flags at 48 whichever is used. */
	union {
		struct {
			__u32 ipv4_src;
			__u32 ipv4_dst;
		};
		struct {
			__u32 ipv6_src[4];
			__u32 ipv6_dst[4];
		};
	};
	__u32 flags;
	__u32 flow_label;
};

/* A frame as an XDP program sees it. */
struct xdp_md {
	/* As in __sk_buff, the three data fields load as pointers. Metadata lies between data_meta and
	   data, the frame between data and data_end. */
	__u32 data;
	__u32 data_end;
	__u32 data_meta;
	__u32 ingress_ifindex;
	__u32 rx_queue_index;
};

/* A TCP connection as a program sees it. */
struct bpf_tcp_sock {
	__u32 snd_cwnd;
	/* The smoothed round trip in eighths of a microsecond: 80000 means 10 ms. */
	__u32 srtt_us;
	__u32 rtt_min;
	__u32 snd_ssthresh;
	__u32 rcv_nxt;
	__u32 snd_nxt;
	__u32 snd_una;
	__u32 mss_cache;
	__u32 ecn_flags;
	__u32 rate_delivered;
	__u32 rate_interval_us;
	__u32 packets_out;
	__u32 retrans_out;
	__u32 total_retrans;
	__u32 segs_in;
	__u32 data_segs_in;
	__u32 segs_out;
	__u32 data_segs_out;
	__u32 lost_out;
	__u32 sacked_out;
	/* Twenty 4-byte fields come before, 80 bytes, so this 8-byte counter is aligned without
	   padding. */
	__u64 bytes_received;
	__u64 bytes_acked;
	__u32 dsack_dups;
	__u32 delivered;
	__u32 delivered_ce;
	__u32 icsk_retransmits;
};

/* An AF_XDP socket as a program sees it. */
struct bpf_xdp_sock {
	__u32 queue_id;
};

/* The address a bind, connect or datagram send or receive names, for the group address
 * programs; user_port in network order. */
struct bpf_sock_addr {
	/* The user_ fields are what the caller passed to the system call, and a program may rewrite
	   the address and port to send it elsewhere. The plain fields below describe the socket. */
	__u32 user_family;
	__u32 user_ip4;
	__u32 user_ip6[4];
	__u32 user_port;
	__u32 family;
	__u32 type;
	__u32 protocol;
	__u32 msg_src_ip4;
	__u32 msg_src_ip6[4];
	union {
		struct bpf_sock *sk;
		__u64 : 64;
	} __attribute__((aligned(8)));
};

/* The event of a socket-operation program, with its connection's state. */
struct bpf_sock_ops {
	/* Says which event this is, and so what args hold and whether a reply is expected. */
	__u32 op;
	/* Arguments and reply share storage: writing reply overwrites args[0], so read the arguments
	   first. */
	union {
		__u32 args[4];
		__u32 reply;
		__u32 replylong[4];
	};
	__u32 family;
	__u32 remote_ip4;
	__u32 local_ip4;
	__u32 remote_ip6[4];
	__u32 local_ip6[4];
	__u32 remote_port;
	__u32 local_port;
	/* Zero for a request or other reduced socket, whose connection fields cannot be read and show
	   as 0. */
	__u32 is_fullsock;
	__u32 snd_cwnd;
	__u32 srtt_us;
	__u32 bpf_sock_ops_cb_flags;
	__u32 state;
	__u32 rtt_min;
	__u32 snd_ssthresh;
	__u32 rcv_nxt;
	__u32 snd_nxt;
	__u32 snd_una;
	__u32 mss_cache;
	__u32 ecn_flags;
	__u32 rate_delivered;
	__u32 rate_interval_us;
	__u32 packets_out;
	__u32 retrans_out;
	__u32 total_retrans;
	__u32 segs_in;
	__u32 data_segs_in;
	__u32 segs_out;
	__u32 data_segs_out;
	__u32 lost_out;
	__u32 sacked_out;
	__u32 sk_txhash;
	__u64 bytes_received;
	__u64 bytes_acked;
	union {
		struct bpf_sock *sk;
		__u64 : 64;
	} __attribute__((aligned(8)));
};

/* A message a socket-message program sees. */
struct sk_msg_md {
	union {
		void *data;
		__u64 : 64;
	} __attribute__((aligned(8)));
	union {
		void *data_end;
		__u64 : 64;
	} __attribute__((aligned(8)));
	__u32 family;
	__u32 remote_ip4;
	__u32 local_ip4;
	__u32 remote_ip6[4];
	__u32 local_ip6[4];
	__u32 remote_port;
	__u32 local_port;
	/* The message's total size. It can exceed data_end - data, which covers just the part readable
	   directly; bpf_msg_pull_data makes more of it readable. */
	__u32 size;
};

/* The packet a reuseport selection program chooses a group member for. */
struct sk_reuseport_md {
	union {
		void *data;
		__u64 : 64;
	} __attribute__((aligned(8)));
	union {
		void *data_end;
		__u64 : 64;
	} __attribute__((aligned(8)));
	/* The packet's whole length, which may be more than the bytes between data and data_end. */
	__u32 len;
	__u32 eth_protocol;
	__u32 ip_protocol;
	__u32 bind_inany;
	__u32 hash;
};

#ifdef __cplusplus
/* C++ and C11 spell the assertion differently, so the macro hides the keyword and both compilers
   check the same list. It is undefined again after the list. */
#define __BPF_UAPI_AT(t, f, o) static_assert(__builtin_offsetof(struct t, f) == (o), #t " layout")
#else
#define __BPF_UAPI_AT(t, f, o) _Static_assert(__builtin_offsetof(struct t, f) == (o), #t " layout")
#endif
__BPF_UAPI_AT(__sk_buff, len, 0);
__BPF_UAPI_AT(__sk_buff, pkt_type, 4);
__BPF_UAPI_AT(__sk_buff, mark, 8);
__BPF_UAPI_AT(__sk_buff, queue_mapping, 12);
__BPF_UAPI_AT(__sk_buff, protocol, 16);
__BPF_UAPI_AT(__sk_buff, vlan_present, 20);
__BPF_UAPI_AT(__sk_buff, vlan_tci, 24);
__BPF_UAPI_AT(__sk_buff, vlan_proto, 28);
__BPF_UAPI_AT(__sk_buff, priority, 32);
__BPF_UAPI_AT(__sk_buff, ingress_ifindex, 36);
__BPF_UAPI_AT(__sk_buff, ifindex, 40);
__BPF_UAPI_AT(__sk_buff, tc_index, 44);
__BPF_UAPI_AT(__sk_buff, cb, 48);
__BPF_UAPI_AT(__sk_buff, hash, 68);
__BPF_UAPI_AT(__sk_buff, tc_classid, 72);
__BPF_UAPI_AT(__sk_buff, data, 76);
__BPF_UAPI_AT(__sk_buff, data_end, 80);
__BPF_UAPI_AT(__sk_buff, napi_id, 84);
__BPF_UAPI_AT(__sk_buff, family, 88);
__BPF_UAPI_AT(__sk_buff, remote_ip4, 92);
__BPF_UAPI_AT(__sk_buff, local_ip4, 96);
__BPF_UAPI_AT(__sk_buff, remote_ip6, 100);
__BPF_UAPI_AT(__sk_buff, local_ip6, 116);
__BPF_UAPI_AT(__sk_buff, remote_port, 132);
__BPF_UAPI_AT(__sk_buff, local_port, 136);
__BPF_UAPI_AT(__sk_buff, data_meta, 140);
/* data_meta ends exactly at 144, so the pointer union follows without a gap. */
__BPF_UAPI_AT(__sk_buff, flow_keys, 144);
__BPF_UAPI_AT(__sk_buff, tstamp, 152);
__BPF_UAPI_AT(__sk_buff, wire_len, 160);
__BPF_UAPI_AT(__sk_buff, gso_segs, 164);
__BPF_UAPI_AT(__sk_buff, sk, 168);
__BPF_UAPI_AT(__sk_buff, gso_size, 176);
__BPF_UAPI_AT(bpf_sock, bound_dev_if, 0);
__BPF_UAPI_AT(bpf_sock, family, 4);
__BPF_UAPI_AT(bpf_sock, type, 8);
__BPF_UAPI_AT(bpf_sock, protocol, 12);
__BPF_UAPI_AT(bpf_sock, mark, 16);
__BPF_UAPI_AT(bpf_sock, priority, 20);
__BPF_UAPI_AT(bpf_sock, src_ip4, 24);
__BPF_UAPI_AT(bpf_sock, src_ip6, 28);
__BPF_UAPI_AT(bpf_sock, src_port, 44);
__BPF_UAPI_AT(bpf_sock, dst_port, 48);
__BPF_UAPI_AT(bpf_sock, dst_ip4, 52);
__BPF_UAPI_AT(bpf_sock, dst_ip6, 56);
__BPF_UAPI_AT(bpf_sock, state, 72);
__BPF_UAPI_AT(bpf_flow_keys, n_proto, 10);
__BPF_UAPI_AT(bpf_flow_keys, ipv4_src, 16);
__BPF_UAPI_AT(bpf_flow_keys, flags, 48);
__BPF_UAPI_AT(bpf_flow_keys, flow_label, 52);
__BPF_UAPI_AT(xdp_md, data, 0);
__BPF_UAPI_AT(xdp_md, data_end, 4);
__BPF_UAPI_AT(xdp_md, data_meta, 8);
__BPF_UAPI_AT(xdp_md, ingress_ifindex, 12);
__BPF_UAPI_AT(xdp_md, rx_queue_index, 16);
__BPF_UAPI_AT(bpf_tcp_sock, snd_cwnd, 0);
__BPF_UAPI_AT(bpf_tcp_sock, srtt_us, 4);
__BPF_UAPI_AT(bpf_tcp_sock, rtt_min, 8);
__BPF_UAPI_AT(bpf_tcp_sock, snd_ssthresh, 12);
__BPF_UAPI_AT(bpf_tcp_sock, rcv_nxt, 16);
__BPF_UAPI_AT(bpf_tcp_sock, snd_nxt, 20);
__BPF_UAPI_AT(bpf_tcp_sock, snd_una, 24);
__BPF_UAPI_AT(bpf_tcp_sock, mss_cache, 28);
__BPF_UAPI_AT(bpf_tcp_sock, ecn_flags, 32);
__BPF_UAPI_AT(bpf_tcp_sock, rate_delivered, 36);
__BPF_UAPI_AT(bpf_tcp_sock, rate_interval_us, 40);
__BPF_UAPI_AT(bpf_tcp_sock, packets_out, 44);
__BPF_UAPI_AT(bpf_tcp_sock, retrans_out, 48);
__BPF_UAPI_AT(bpf_tcp_sock, total_retrans, 52);
__BPF_UAPI_AT(bpf_tcp_sock, segs_in, 56);
__BPF_UAPI_AT(bpf_tcp_sock, data_segs_in, 60);
__BPF_UAPI_AT(bpf_tcp_sock, segs_out, 64);
__BPF_UAPI_AT(bpf_tcp_sock, data_segs_out, 68);
__BPF_UAPI_AT(bpf_tcp_sock, lost_out, 72);
__BPF_UAPI_AT(bpf_tcp_sock, sacked_out, 76);
__BPF_UAPI_AT(bpf_tcp_sock, bytes_received, 80);
__BPF_UAPI_AT(bpf_tcp_sock, bytes_acked, 88);
__BPF_UAPI_AT(bpf_tcp_sock, dsack_dups, 96);
__BPF_UAPI_AT(bpf_tcp_sock, delivered, 100);
__BPF_UAPI_AT(bpf_tcp_sock, delivered_ce, 104);
__BPF_UAPI_AT(bpf_tcp_sock, icsk_retransmits, 108);
__BPF_UAPI_AT(bpf_xdp_sock, queue_id, 0);
__BPF_UAPI_AT(bpf_sock_addr, user_family, 0);
__BPF_UAPI_AT(bpf_sock_addr, user_ip4, 4);
__BPF_UAPI_AT(bpf_sock_addr, user_ip6, 8);
__BPF_UAPI_AT(bpf_sock_addr, user_port, 24);
__BPF_UAPI_AT(bpf_sock_addr, family, 28);
__BPF_UAPI_AT(bpf_sock_addr, type, 32);
__BPF_UAPI_AT(bpf_sock_addr, protocol, 36);
__BPF_UAPI_AT(bpf_sock_addr, msg_src_ip4, 40);
__BPF_UAPI_AT(bpf_sock_addr, msg_src_ip6, 44);
/* msg_src_ip6 ends at 60; the union's alignment moves the pointer to 64. */
__BPF_UAPI_AT(bpf_sock_addr, sk, 64);
__BPF_UAPI_AT(bpf_sock_ops, op, 0);
__BPF_UAPI_AT(bpf_sock_ops, args, 4);
/* The union's three members start together, which these equal offsets pin down. */
__BPF_UAPI_AT(bpf_sock_ops, reply, 4);
__BPF_UAPI_AT(bpf_sock_ops, replylong, 4);
__BPF_UAPI_AT(bpf_sock_ops, family, 20);
__BPF_UAPI_AT(bpf_sock_ops, remote_ip4, 24);
__BPF_UAPI_AT(bpf_sock_ops, local_ip4, 28);
__BPF_UAPI_AT(bpf_sock_ops, remote_ip6, 32);
__BPF_UAPI_AT(bpf_sock_ops, local_ip6, 48);
__BPF_UAPI_AT(bpf_sock_ops, remote_port, 64);
__BPF_UAPI_AT(bpf_sock_ops, local_port, 68);
__BPF_UAPI_AT(bpf_sock_ops, is_fullsock, 72);
__BPF_UAPI_AT(bpf_sock_ops, snd_cwnd, 76);
__BPF_UAPI_AT(bpf_sock_ops, srtt_us, 80);
__BPF_UAPI_AT(bpf_sock_ops, bpf_sock_ops_cb_flags, 84);
__BPF_UAPI_AT(bpf_sock_ops, state, 88);
__BPF_UAPI_AT(bpf_sock_ops, rtt_min, 92);
__BPF_UAPI_AT(bpf_sock_ops, snd_ssthresh, 96);
__BPF_UAPI_AT(bpf_sock_ops, rcv_nxt, 100);
__BPF_UAPI_AT(bpf_sock_ops, snd_nxt, 104);
__BPF_UAPI_AT(bpf_sock_ops, snd_una, 108);
__BPF_UAPI_AT(bpf_sock_ops, mss_cache, 112);
__BPF_UAPI_AT(bpf_sock_ops, ecn_flags, 116);
__BPF_UAPI_AT(bpf_sock_ops, rate_delivered, 120);
__BPF_UAPI_AT(bpf_sock_ops, rate_interval_us, 124);
__BPF_UAPI_AT(bpf_sock_ops, packets_out, 128);
__BPF_UAPI_AT(bpf_sock_ops, retrans_out, 132);
__BPF_UAPI_AT(bpf_sock_ops, total_retrans, 136);
__BPF_UAPI_AT(bpf_sock_ops, segs_in, 140);
__BPF_UAPI_AT(bpf_sock_ops, data_segs_in, 144);
__BPF_UAPI_AT(bpf_sock_ops, segs_out, 148);
__BPF_UAPI_AT(bpf_sock_ops, data_segs_out, 152);
__BPF_UAPI_AT(bpf_sock_ops, lost_out, 156);
__BPF_UAPI_AT(bpf_sock_ops, sacked_out, 160);
__BPF_UAPI_AT(bpf_sock_ops, sk_txhash, 164);
__BPF_UAPI_AT(bpf_sock_ops, bytes_received, 168);
__BPF_UAPI_AT(bpf_sock_ops, bytes_acked, 176);
__BPF_UAPI_AT(bpf_sock_ops, sk, 184);
__BPF_UAPI_AT(sk_msg_md, data, 0);
__BPF_UAPI_AT(sk_msg_md, data_end, 8);
__BPF_UAPI_AT(sk_msg_md, family, 16);
__BPF_UAPI_AT(sk_msg_md, remote_ip4, 20);
__BPF_UAPI_AT(sk_msg_md, local_ip4, 24);
__BPF_UAPI_AT(sk_msg_md, remote_ip6, 28);
__BPF_UAPI_AT(sk_msg_md, local_ip6, 44);
__BPF_UAPI_AT(sk_msg_md, remote_port, 60);
__BPF_UAPI_AT(sk_msg_md, local_port, 64);
__BPF_UAPI_AT(sk_msg_md, size, 68);
__BPF_UAPI_AT(sk_reuseport_md, data, 0);
__BPF_UAPI_AT(sk_reuseport_md, data_end, 8);
__BPF_UAPI_AT(sk_reuseport_md, len, 16);
__BPF_UAPI_AT(sk_reuseport_md, eth_protocol, 20);
__BPF_UAPI_AT(sk_reuseport_md, ip_protocol, 24);
__BPF_UAPI_AT(sk_reuseport_md, bind_inany, 28);
__BPF_UAPI_AT(sk_reuseport_md, hash, 32);
#undef __BPF_UAPI_AT
#ifdef __cplusplus
/* Sizes catch what the offsets cannot: a field added at the end, or a change of tail padding. */
static_assert(sizeof(struct __sk_buff) == 184 && sizeof(struct bpf_sock) == 76 && sizeof(struct bpf_flow_keys) == 56,
	      "context sizes");
/* bpf_sock_ops has its pointer at 184 and so ends at 192; sk_reuseport_md ends at 36 and is padded
   to 40. */
static_assert(sizeof(struct xdp_md) == 20 && sizeof(struct bpf_tcp_sock) == 112 && sizeof(struct bpf_xdp_sock) == 4 &&
		      sizeof(struct bpf_sock_addr) == 72 && sizeof(struct bpf_sock_ops) == 192 &&
		      sizeof(struct sk_msg_md) == 72 && sizeof(struct sk_reuseport_md) == 40,
	      "context sizes");
#else
/* The C twin of the checks above; a size changed there must be changed here too. */
_Static_assert(sizeof(struct __sk_buff) == 184 && sizeof(struct bpf_sock) == 76 && sizeof(struct bpf_flow_keys) == 56,
	       "context sizes");
_Static_assert(sizeof(struct xdp_md) == 20 && sizeof(struct bpf_tcp_sock) == 112 && sizeof(struct bpf_xdp_sock) == 4 &&
		       sizeof(struct bpf_sock_addr) == 72 && sizeof(struct bpf_sock_ops) == 192 &&
		       sizeof(struct sk_msg_md) == 72 && sizeof(struct sk_reuseport_md) == 40,
	       "context sizes");
#endif

#endif
