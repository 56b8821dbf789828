// The verifier's driver: the environment of one run, the order of its passes, the checks
// over the program as a whole (map references, subprograms, call depth and stack sizes)
// and the end of the run (statistics, the log's verdicts, hand-over of the maps).
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf_verifier.h>
#include <ombri/btf.h>
#include <ombri/ctype.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/capability.h>

#include "disasm.h"
#include "verifier_internal.h"

// Unprivileged runs share this lock: they are the ones a user can make the kernel repeat
// at will, so they take turns rather than occupying every CPU.
static DEFINE_MUTEX(verifier_mutex);

// Appends one formatted message to the user's log buffer. The terminating zero is copied each time
// but not counted in len_used, so the next message overwrites it. Neither the level nor ubuf is
// tested here: the callers in this file ask bpf_verifier_log_needed first.
__printf(2, 0) void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args)
{
	unsigned int n = (unsigned int)vscnprintf(log->kbuf, BPF_VERIFIER_TMP_LOG_SIZE, fmt, args);
	WARN_ONCE(n >= BPF_VERIFIER_TMP_LOG_SIZE - 1, "verifier log line truncated - local buffer too short\n");
	// One byte is kept for the terminator: with len_total 128 and len_used 120, at most 7
	// characters fit and len_used stops at 127. It can never pass len_total - 1, so the unsigned
	// subtraction does not wrap for the sizes bpf_check accepts.
	n = min(log->len_total - log->len_used - 1, n);
	log->kbuf[n] = '\0';
	// A failed copy is not reported here. It clears ubuf, which bpf_check looks at when the run
	// ends and turns into -EFAULT.
	if (!copy_to_user(log->ubuf + log->len_used, log->kbuf, n + 1))
		log->len_used += n;
	else
		log->ubuf = nullptr;
}

void verifier_print(struct bpf_verifier_env *env, const char *fmt, ...)
{
	// Tested before any formatting, so a run without a log does not pay for building its messages.
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

void bpf_verifier_log_write(struct bpf_verifier_env *env, const char *fmt, ...)
{
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

// The source line of an instruction, once per line record: the prefix is a format that
// may show the instruction's index.
void verifier_print_linfo(struct bpf_verifier_env *env, u32 insn_idx, const char *prefix)
{
	const struct bpf_prog_aux *aux = env->prog->aux;
	if (!aux->linfo || !aux->btf || !bpf_verifier_log_needed(&env->log))
		return;
	// The last record at or before insn_idx covers the instruction. The scan can stop at the first
	// larger offset because check_btf_line accepts only rising offsets: with records at 0, 4 and
	// 9, instruction 6 belongs to the one at 4.
	const struct bpf_line_info *linfo = nullptr;
	for (u32 i = 0; i < aux->nr_linfo && aux->linfo[i].insn_off <= insn_idx; i++)
		linfo = &aux->linfo[i];
	if (!linfo || linfo == env->prev_linfo)
		return;
	const char *line = btf_name_by_offset(aux->btf, linfo->line_off);
	if (!line)
		return;
	while (isspace((unsigned char)*line))
		line++;
	verifier_print(env, prefix, insn_idx);
	verifier_print(env, "%s\n", line);
	env->prev_linfo = linfo;
}

namespace {

// Adapter for print_insn, which hands back an opaque pointer. The cast relies on
// verifier_print_insn having stored env in private_data.
__printf(2, 3) void print_cb(void *private_data, const char *fmt, ...)
{
	auto *env = (struct bpf_verifier_env *)private_data;
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

// Every instruction a program may contain, by code (the second half of a double-size
// load is looked at with its first).
bool bpf_opcode_in_insntable(u8 code)
{
	u8 cls = BPF_CLASS(code);
	u8 op = BPF_OP(code);
	switch (cls) {
	case BPF_ALU:
	case BPF_ALU64:
		// For byte swaps the source bit selects little or big endian, so both values are accepted,
		// but only in the 32-bit class.
		if (op == BPF_END)
			return cls == BPF_ALU;
		if (op == BPF_NEG)
			return BPF_SRC(code) == BPF_K;
		// BPF_ARSH is the highest remaining operation, so one comparison admits the rest, with a
		// constant or a register as source.
		return op <= BPF_ARSH;
	case BPF_JMP:
		if (op == BPF_CALL || op == BPF_EXIT || op == BPF_JA)
			return BPF_SRC(code) == BPF_K;
		return op <= BPF_JSLE && op != BPF_TAIL_CALL;
	case BPF_JMP32:
		// The 32-bit jump class has conditional jumps only; call, exit and the plain jump exist in
		// BPF_JMP alone.
		return op != BPF_JA && op != BPF_CALL && op != BPF_EXIT && op <= BPF_JSLE;
	case BPF_LDX:
		return BPF_MODE(code) == BPF_MEM;
	case BPF_ST:
		return BPF_MODE(code) == BPF_MEM;
	case BPF_STX:
		return BPF_MODE(code) == BPF_MEM ||
		       (BPF_MODE(code) == BPF_XADD && (BPF_SIZE(code) == BPF_W || BPF_SIZE(code) == BPF_DW));
	case BPF_LD:
		if (BPF_MODE(code) == BPF_IMM)
			return BPF_SIZE(code) == BPF_DW;
		return (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND) && BPF_SIZE(code) != BPF_DW;
	}
	return false;
}

int check_map_prog_compat(struct bpf_verifier_env *env, struct bpf_map *map, struct bpf_prog *prog)
{
	auto is_prealloc = [](const struct bpf_map *m) { return !(m->map_flags & BPF_F_NO_PREALLOC); };
	auto is_hash = [](u32 t) {
		return t == BPF_MAP_TYPE_HASH || t == BPF_MAP_TYPE_PERCPU_HASH || t == BPF_MAP_TYPE_HASH_OF_MAPS;
	};
	// Such programs may run in NMI context, where a hash map that allocates its elements on update
	// could deadlock in the allocator. The inner map of a map of maps is judged by its template,
	// inner_map_meta.
	if (prog->type == BPF_PROG_TYPE_PERF_EVENT) {
		if (is_hash(map->map_type) && !is_prealloc(map)) {
			verifier_print(env, "perf_event programs can only use preallocated hash map\n");
			return -EINVAL;
		}
		if (map->inner_map_meta && is_hash(map->inner_map_meta->map_type) && !is_prealloc(map->inner_map_meta)) {
			verifier_print(env, "perf_event programs can only use preallocated inner hash map\n");
			return -EINVAL;
		}
	}
	switch (prog->type) {
	case BPF_PROG_TYPE_SOCKET_FILTER:
	case BPF_PROG_TYPE_KPROBE:
	case BPF_PROG_TYPE_TRACEPOINT:
	case BPF_PROG_TYPE_PERF_EVENT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
		// Socket filters are refused along with the tracing types and get the same message.
		if (map_value_has_spin_lock(map)) {
			verifier_print(env, "tracing progs cannot use bpf_spin_lock yet\n");
			return -EINVAL;
		}
		break;
	default:
		break;
	}
	// No program or map can be bound to a device yet, so the two always match.
	return 0;
}

// Replaces the map descriptor in a double-size load with a kernel address and records the map in
// env->used_maps. Once the lookup has succeeded, every exit must put the descriptor. The map
// reference taken further down outlives this call: release_maps drops it, or bpf_check passes it
// to the program.
int resolve_ld_imm64(struct bpf_verifier_env *env, struct bpf_insn *insn, int i, int insn_cnt)
{
	int err;
	// The position is tested first so that insn[1] is not read past the end of the program. The
	// second slot may carry nothing but its imm.
	if (i == insn_cnt - 1 || insn[1].code != 0 || insn[1].dst_reg != 0 || insn[1].src_reg != 0 ||
	    insn[1].off != 0) {
		verifier_print(env, "invalid bpf_ld_imm64 insn\n");
		return -EINVAL;
	}
	// A plain 64-bit constant: there is no map to resolve.
	if (insn->src_reg == 0)
		return 0;
	// For a map value the second imm is the offset into the value; for a map itself it has no
	// meaning and must be 0.
	if ((insn->src_reg != BPF_PSEUDO_MAP_FD && insn->src_reg != BPF_PSEUDO_MAP_VALUE) ||
	    (insn->src_reg == BPF_PSEUDO_MAP_FD && insn[1].imm != 0)) {
		verifier_print(env, "unrecognized bpf_ld_imm64 insn\n");
		return -EINVAL;
	}
	struct fd f = fdget((unsigned int)insn->imm);
	struct bpf_map *map = __bpf_map_get(f);
	if (IS_ERR(map)) {
		verifier_print(env, "fd %d is not pointing to valid bpf_map\n", insn->imm);
		return (int)PTR_ERR(map);
	}
	err = check_map_prog_compat(env, map, env->prog);
	if (err) {
		fdput(f);
		return err;
	}
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[i];
	u64 addr;
	if (insn->src_reg == BPF_PSEUDO_MAP_FD) {
		addr = (u64)(unsigned long)map;
	} else {
		u32 off = (u32)insn[1].imm;
		if (off >= BPF_MAX_VAR_OFF) {
			verifier_print(env, "direct value offset of %u is not allowed\n", off);
			fdput(f);
			return -EINVAL;
		}
		if (!map->ops->map_direct_value_addr) {
			verifier_print(env, "no direct value access support for this map type\n");
			fdput(f);
			return -EINVAL;
		}
		err = map->ops->map_direct_value_addr(map, &addr, off);
		if (err) {
			verifier_print(env, "invalid access to map value pointer, value_size=%u off=%u\n",
				       map->value_size, off);
			fdput(f);
			return err;
		}
		// Kept beside the instruction, because after the addition the offset can no longer be read
		// from the combined address.
		aux->map_off = off;
		addr += off;
	}
	// The address is split over the two slots, low half first: 0x1122334455667788 becomes
	// 0x55667788 and 0x11223344. src_reg keeps its pseudo value, so later passes can still tell a
	// map load from a constant; bpf_check clears it at the end.
	insn[0].imm = (s32)(u32)addr;
	insn[1].imm = (s32)(u32)(addr >> 32);

	// A map named by several loads takes one entry and one reference; the later loads just store
	// its index.
	u32 j;
	for (j = 0; j < env->used_map_cnt; j++) {
		if (env->used_maps[j] == map) {
			aux->map_index = j;
			break;
		}
	}
	if (j < env->used_map_cnt) {
		fdput(f);
		return 0;
	}
	if (env->used_map_cnt >= MAX_USED_MAPS) {
		fdput(f);
		return -E2BIG;
	}
	// The descriptor may be closed once the lookup is done; the reference keeps the map.
	struct bpf_map *ref = bpf_map_inc(map, false);
	if (IS_ERR(ref)) {
		fdput(f);
		return (int)PTR_ERR(ref);
	}
	// The map is entered before the storage assignment below is tried, so if that fails,
	// release_maps still drops the reference just taken.
	aux->map_index = env->used_map_cnt;
	env->used_maps[env->used_map_cnt++] = map;
	// A cgroup storage map serves the one program that uses it.
	if (bpf_map_is_cgroup_storage(map) && bpf_cgroup_storage_assign(env->prog, map)) {
		verifier_print(env, "only one cgroup storage of each type is allowed\n");
		fdput(f);
		return -EBUSY;
	}
	fdput(f);
	return 0;
}

// First pass over the instructions: refuses set reserved fields and unknown codes, and resolves
// map loads. It stops at the first error and leaves the maps collected so far in used_maps for
// release_maps.
int resolve_map_refs(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len;
	// Computed while the instructions are still as loaded, before the loop writes map addresses
	// into them.
	int err = bpf_prog_calc_tag(env->prog);
	if (err)
		return err;
	for (int i = 0; i < insn_cnt; i++, insn++) {
		if (BPF_CLASS(insn->code) == BPF_LDX && (BPF_MODE(insn->code) != BPF_MEM || insn->imm != 0)) {
			verifier_print(env, "BPF_LDX uses reserved fields\n");
			return -EINVAL;
		}
		if (BPF_CLASS(insn->code) == BPF_STX &&
		    ((BPF_MODE(insn->code) != BPF_MEM && BPF_MODE(insn->code) != BPF_XADD) || insn->imm != 0)) {
			verifier_print(env, "BPF_STX uses reserved fields\n");
			return -EINVAL;
		}
		if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
			err = resolve_ld_imm64(env, insn, i, insn_cnt);
			if (err)
				return err;
			// Steps over the second slot. Its code 0 is not in the instruction table and would be
			// refused as an unknown opcode.
			insn++;
			i++;
			continue;
		}
		if (!bpf_opcode_in_insntable(insn->code)) {
			verifier_print(env, "unknown opcode %02x\n", insn->code);
			return -EINVAL;
		}
	}
	return 0;
}

// Drops the references that env still holds. After a successful hand-over used_map_cnt is already
// 0, so the maps now owned by the program are left alone.
void release_maps(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->used_map_cnt; i++) {
		if (bpf_map_is_cgroup_storage(env->used_maps[i]))
			bpf_cgroup_storage_release(env->prog, env->used_maps[i]);
		bpf_map_put(env->used_maps[i]);
	}
	env->used_map_cnt = 0;
}

// Looks for a subprogram that starts exactly at off, not one that contains it; -ENOENT if there is
// none.
int find_subprog(struct bpf_verifier_env *env, int off)
{
	for (u32 i = 0; i < env->subprog_cnt; i++)
		if ((int)env->subprog_info[i].start == off)
			return (int)i;
	return -ENOENT;
}

// Records a subprogram start. A start already known returns 0, so a function called from several
// places is counted once.
int add_subprog(struct bpf_verifier_env *env, int off)
{
	int insn_cnt = (int)env->prog->len;
	if (off >= insn_cnt || off < 0) {
		verifier_print(env, "call to invalid destination\n");
		return -EINVAL;
	}
	if (find_subprog(env, off) >= 0)
		return 0;
	if (env->subprog_cnt >= BPF_MAX_SUBPROGS) {
		verifier_print(env, "too many subprograms\n");
		return -E2BIG;
	}
	// Kept sorted by start: insertion into place.
	u32 pos = env->subprog_cnt;
	// With starts 0 and 20, adding 8 moves 20 up and yields 0, 8, 20. Indices shift with each
	// insertion, so none may be kept until find_subprogs has collected every call.
	while (pos > 0 && (int)env->subprog_info[pos - 1].start > off) {
		env->subprog_info[pos] = env->subprog_info[pos - 1];
		pos--;
	}
	// The slot may still hold a copy of the neighbour that was moved up, so it is cleared before
	// use.
	memset(&env->subprog_info[pos], 0, sizeof(env->subprog_info[pos]));
	env->subprog_info[pos].start = (u32)off;
	env->subprog_cnt++;
	return 0;
}

// Works in two scans. The first collects the starts from the call instructions; the second needs
// the finished, sorted table to check that jumps stay inside their subprogram and that each
// subprogram ends in an exit or a jump.
int find_subprogs(struct bpf_verifier_env *env)
{
	const struct bpf_insn *insn = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len;
	// The main program is the subprogram at 0. An empty program fails here, since 0 is not below a
	// length of 0.
	int ret = add_subprog(env, 0);
	if (ret < 0)
		return ret;
	for (int i = 0; i < insn_cnt; i++) {
		if (!bpf_pseudo_call(&insn[i]))
			continue;
		if (!env->allow_ptr_leaks) {
			verifier_print(env, "function calls to other bpf functions are allowed for root only\n");
			return -EPERM;
		}
		// The distance counts from the next instruction: a call at 3 with imm 4 leads to 8.
		ret = add_subprog(env, i + insn[i].imm + 1);
		if (ret < 0)
			return ret;
	}
	// An end marker beyond the counted entries, so that the start of entry i + 1 is the end of
	// entry i for the last one too.
	env->subprog_info[env->subprog_cnt].start = (u32)insn_cnt;
	if (env->log.level & BPF_LOG_LEVEL2)
		for (u32 i = 0; i < env->subprog_cnt; i++)
			verifier_print(env, "func#%d @%d\n", i, env->subprog_info[i].start);

	u32 cur = 0;
	int start = 0, end = (int)env->subprog_info[1].start;
	for (int i = start; i < insn_cnt; i++) {
		u8 code = insn[i].code;
		if (code == (BPF_JMP | BPF_CALL) && insn[i].imm == BPF_FUNC_tail_call && insn[i].src_reg == 0)
			env->subprog_info[cur].has_tail_call = true;
		if (BPF_CLASS(code) != BPF_JMP && BPF_CLASS(code) != BPF_JMP32)
			goto next;
		// Exits and calls have no jump offset to check; the plain jump does and goes on below.
		if (BPF_OP(code) == BPF_EXIT || BPF_OP(code) == BPF_CALL)
			goto next;
		{
			// The block keeps off out of the way of goto next, which may not cross an
			// initialisation in C++. For a subprogram holding instructions 5 to 9, a jump at 6
			// with offset 3 leads to 10, which equals end and is refused.
			int off = i + insn[i].off + 1;
			if (off < start || off >= end) {
				verifier_print(env, "jump out of range from insn %d to %d\n", i, off);
				return -EINVAL;
			}
		}
	next:
		if (i == end - 1) {
			// Anything else could fall through into the next subprogram or past the end of the
			// program.
			if (code != (BPF_JMP | BPF_EXIT) && code != (BPF_JMP | BPF_JA)) {
				verifier_print(env, "last insn is not an exit or jmp\n");
				return -EINVAL;
			}
			cur++;
			start = end;
			// No end is read after the last subprogram, as entry cur + 1 would then lie beyond the
			// end marker.
			if (cur < env->subprog_cnt)
				end = (int)env->subprog_info[cur + 1].start;
		}
	}
	return 0;
}

// Stack use counted in steps of 32 bytes, with at least one step per frame: 0 gives 32, 33 gives
// 64.
u32 round_stack(u32 depth) { return round_up(max(depth, 1U), 32U); }

// Follows every call chain from the main program without recursing itself: ret_insn and ret_prog
// hold where to resume in each caller. It uses the stack_depth of each subprogram, so bpf_check
// runs it only after verify_paths has succeeded.
int check_call_stack_depth(struct bpf_verifier_env *env)
{
	const struct bpf_insn *insn = env->prog->insnsi;
	struct bpf_subprog_info *subprog = env->subprog_info;
	int depth = 0, frame = 0, idx = 0, i = 0;
	int ret_insn[MAX_CALL_FRAMES], ret_prog[MAX_CALL_FRAMES];

process_func:
	// depth still covers only the callers here. With 256 bytes or more below it, a subprogram that
	// makes tail calls is refused; the main program is exempt.
	if (idx && subprog[idx].has_tail_call && depth >= 256) {
		verifier_print(env, "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n",
			       depth);
		return -EACCES;
	}
	// A main program using 40 bytes that calls a function using none counts 64 + 32 = 96.
	depth += (int)round_stack(subprog[idx].stack_depth);
	if (depth > MAX_BPF_STACK) {
		verifier_print(env, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
		return -EACCES;
	}
continue_func:
	for (int end = (int)subprog[idx + 1].start; i < end; i++) {
		if (!bpf_pseudo_call(&insn[i]))
			continue;
		// Saved before frame is raised, so the highest index written is MAX_CALL_FRAMES - 1.
		ret_insn[frame] = i + 1;
		ret_prog[frame] = idx;
		i = i + insn[i].imm + 1;
		idx = find_subprog(env, i);
		if (idx < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", i);
			return -EFAULT;
		}
		frame++;
		// This limit also ends the walk if a call chain leads back into itself.
		if (frame >= MAX_CALL_FRAMES) {
			verifier_print(env, "the call stack of %d frames is too deep !\n", frame);
			return -E2BIG;
		}
		goto process_func;
	}
	if (frame == 0)
		return 0;
	// The finished callee gives its stack back, so calls made one after another do not add up;
	// only nested ones do.
	depth -= (int)round_stack(subprog[idx].stack_depth);
	frame--;
	i = ret_insn[frame];
	idx = ret_prog[frame];
	goto continue_func;
}

// A record may be longer than the kernel's structure but not shorter, and its size must be a
// multiple of 4.
constexpr u32 kMinFuncInfoRec = sizeof(struct bpf_func_info);
constexpr u32 kMinLineInfoRec = sizeof(struct bpf_line_info);
constexpr u32 kMaxInfoRec = 252;

void __user *user_at(u64 v) { return (void __user *)(uintptr_t)v; }

// A record longer than the kernel's must be zero past what the kernel reads; the loader
// learns the size the kernel expects.
int info_record_tail(struct bpf_verifier_env *env, const void __user *urecord, u32 expected, u32 urec_size,
		     u32 __user *usize, const char *what)
{
	int ret = bpf_check_uarg_tail_zero((void __user *)urecord, expected, urec_size);
	if (ret != -E2BIG)
		return ret;
	verifier_print(env, "nonzero tailing record in %s", what);
	// Without a place to write the expected size, the result is -EFAULT instead of -E2BIG.
	if (!usize || put_user(expected, usize))
		return -EFAULT;
	return -E2BIG;
}

// Copies the function records from user space and matches record i to subprogram i, so it needs
// the table built by find_subprogs. No records at all is accepted.
int check_btf_func(struct bpf_verifier_env *env, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	u32 nfuncs = attr->func_info_cnt;
	if (!nfuncs)
		return 0;
	if (nfuncs != env->subprog_cnt) {
		verifier_print(env, "number of funcs in func_info doesn't match number of subprogs\n");
		return -EINVAL;
	}
	u32 urec_size = attr->func_info_rec_size;
	if (urec_size < kMinFuncInfoRec || urec_size > kMaxInfoRec || urec_size % sizeof(u32)) {
		verifier_print(env, "invalid func info rec size %u\n", urec_size);
		return -EINVAL;
	}
	struct bpf_prog *prog = env->prog;
	const struct btf *btf = prog->aux->btf;
	const u8 __user *urecord = (const u8 __user *)user_at(attr->func_info);
	auto *krecord = (struct bpf_func_info *)kvzalloc((size_t)nfuncs * sizeof(struct bpf_func_info), GFP_KERNEL | __GFP_NOWARN);
	if (!krecord)
		return -ENOMEM;
	int ret = 0;
	u32 prev_offset = 0;
	for (u32 i = 0; i < nfuncs; i++, urecord += urec_size) {
		ret = info_record_tail(env, urecord, kMinFuncInfoRec, urec_size,
				       uattr ? &uattr->func_info_rec_size : nullptr, "func info");
		if (ret)
			goto err;
		if (copy_from_user(&krecord[i], urecord, kMinFuncInfoRec)) {
			ret = -EFAULT;
			goto err;
		}
		// Set in advance for the checks that follow; the end of the loop body puts it back to 0.
		ret = -EINVAL;
		if (i == 0 && krecord[i].insn_off) {
			verifier_print(env, "nonzero insn_off %u for the first func info record", krecord[i].insn_off);
			goto err;
		}
		if (i && krecord[i].insn_off <= prev_offset) {
			verifier_print(env, "same or smaller insn offset (%u) than previous func info record (%u)",
				       krecord[i].insn_off, prev_offset);
			goto err;
		}
		if (env->subprog_info[i].start != krecord[i].insn_off) {
			verifier_print(env, "func_info BTF section doesn't match subprog layout in BPF program\n");
			goto err;
		}
		const struct btf_type *type = btf_type_by_id(btf, krecord[i].type_id);
		if (!type || BTF_INFO_KIND(type->info) != BTF_KIND_FUNC) {
			verifier_print(env, "invalid type id %d in func info", (int)krecord[i].type_id);
			goto err;
		}
		prev_offset = krecord[i].insn_off;
		ret = 0;
	}
	// The array passes to the program only once every record has been accepted; on an error it is
	// freed here and aux stays untouched.
	prog->aux->func_info = krecord;
	prog->aux->func_info_cnt = nfuncs;
	return 0;
err:
	kvfree(krecord);
	return ret;
}

// Copies the line records, which must rise strictly in insn_off, and notes for each subprogram the
// index of its first record. verifier_print_linfo relies on that order.
int check_btf_line(struct bpf_verifier_env *env, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	u32 nr_linfo = attr->line_info_cnt;
	if (!nr_linfo)
		return 0;
	// Keeps the total size of the array within an int.
	if (nr_linfo > INT_MAX / sizeof(struct bpf_line_info))
		return -EINVAL;
	u32 rec_size = attr->line_info_rec_size;
	if (rec_size < kMinLineInfoRec || rec_size > kMaxInfoRec || rec_size % sizeof(u32))
		return -EINVAL;
	struct bpf_prog *prog = env->prog;
	const struct btf *btf = prog->aux->btf;
	const u8 __user *ulinfo = (const u8 __user *)user_at(attr->line_info);
	auto *linfo = (struct bpf_line_info *)kvzalloc((size_t)nr_linfo * sizeof(struct bpf_line_info), GFP_KERNEL | __GFP_NOWARN);
	if (!linfo)
		return -ENOMEM;
	struct bpf_subprog_info *sub = env->subprog_info;
	// s is the next subprogram still waiting for its first record.
	u32 s = 0, prev_offset = 0;
	int ret = 0;
	for (u32 i = 0; i < nr_linfo; i++, ulinfo += rec_size) {
		ret = info_record_tail(env, ulinfo, kMinLineInfoRec, rec_size,
				       uattr ? &uattr->line_info_rec_size : nullptr, "line_info");
		if (ret)
			goto err;
		if (copy_from_user(&linfo[i], ulinfo, kMinLineInfoRec)) {
			ret = -EFAULT;
			goto err;
		}
		ret = -EINVAL;
		if (linfo[i].insn_off >= prog->len || (i && linfo[i].insn_off <= prev_offset)) {
			verifier_print(env, "Invalid line_info[%u].insn_off:%u (prev_offset:%u prog->len:%u)\n", i,
				       linfo[i].insn_off, prev_offset, prog->len);
			goto err;
		}
		// The second half of a double-size load has code 0: no line starts there.
		if (!prog->insnsi[linfo[i].insn_off].code) {
			verifier_print(env, "Invalid insn code at line_info[%u].insn_off\n", i);
			goto err;
		}
		if (!btf_name_by_offset(btf, linfo[i].line_off) || !btf_name_by_offset(btf, linfo[i].file_name_off)) {
			verifier_print(env, "Invalid line_info[%u].line_off or .file_name_off\n", i);
			goto err;
		}
		// Each subprogram needs a record exactly at its start. With starts 0 and 10 and records at
		// 0, 4 and 12, the record at 12 shows that func#1 has none.
		if (s != env->subprog_cnt) {
			if (linfo[i].insn_off == sub[s].start) {
				sub[s].linfo_idx = i;
				s++;
			} else if (sub[s].start < linfo[i].insn_off) {
				verifier_print(env, "missing bpf_line_info for func#%u\n", s);
				goto err;
			}
		}
		prev_offset = linfo[i].insn_off;
		ret = 0;
	}
	// Catches subprograms that start after the last record, which the loop never reached.
	if (s != env->subprog_cnt) {
		verifier_print(env, "missing bpf_line_info for %u funcs starting from func#%u\n", env->subprog_cnt - s, s);
		ret = -EINVAL;
		goto err;
	}
	prog->aux->linfo = linfo;
	prog->aux->nr_linfo = nr_linfo;
	return 0;
err:
	kvfree(linfo);
	return ret;
}

// Function and line records name types and strings of the program's type information,
// which the program keeps.
int check_func_line_info(struct bpf_verifier_env *env, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	if (!attr->func_info_cnt && !attr->line_info_cnt)
		return 0;
	struct btf *btf = btf_get_by_fd((int)attr->prog_btf_fd);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	// Stored before the records are checked, so the program holds the type information even when a
	// check fails; it is not put here.
	env->prog->aux->btf = btf;
	int err = check_btf_func(env, attr, uattr);
	if (err)
		return err;
	return check_btf_line(env, attr, uattr);
}

void print_verification_stats(struct bpf_verifier_env *env)
{
	if (env->log.level & BPF_LOG_STATS) {
		verifier_print(env, "verification time %lld usec\n", (long long)(env->verification_time / 1000));
		verifier_print(env, "stack depth ");
		for (u32 i = 0; i < env->subprog_cnt; i++) {
			u32 depth = env->subprog_info[i].stack_depth;
			verifier_print(env, "%d", depth);
			if (i + 1 < env->subprog_cnt)
				verifier_print(env, "+");
		}
		verifier_print(env, "\n");
	}
	verifier_print(env,
		       "processed %d insns (limit %d) max_states_per_insn %d total_states %d peak_states %d mark_read %d\n",
		       env->insn_processed, BPF_COMPLEXITY_LIMIT_INSNS, env->max_states_per_insn, env->total_states,
		       env->peak_states, env->longest_mark_read_walk);
}

} // namespace

// Prints the index and then the instruction as text, through print_cb. allow_ptr_leaks is passed
// on so that the printer knows whether it may show pointer values.
void verifier_print_insn(struct bpf_verifier_env *env, int idx)
{
	const struct insn_printer_ops cbs = {.print = print_cb, .call_name = nullptr, .imm_name = nullptr,
					     .private_data = env};
	verifier_print(env, "%d: ", idx);
	print_insn(&cbs, &env->prog->insnsi[idx], env->allow_ptr_leaks);
}

// Runs the passes in the order they depend on each other: map loads, subprograms, records, control
// flow, paths, stack depth, rewrite. A failing pass skips the later ones, yet the statistics are
// still printed and the maps released. The rewrite may replace the program, so the caller must go
// on with *prog.
int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, union bpf_attr __user *uattr)
{
	u64 start_time = ktime_get_ns();
	u32 len = (*prog)->len;
	int ret = -EINVAL;
	bool is_priv;

	auto *env = (struct bpf_verifier_env *)kvzalloc(sizeof(struct bpf_verifier_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	env->insn_aux_data = (struct bpf_insn_aux_data *)kvzalloc((size_t)(len ? len : 1) * sizeof(struct bpf_insn_aux_data),
								    GFP_KERNEL);
	ret = -ENOMEM;
	if (!env->insn_aux_data)
		goto err_free_env;
	// Remembers each instruction's index as loaded, before any rewriting.
	for (u32 i = 0; i < len; i++)
		env->insn_aux_data[i].orig_idx = i;
	env->prog = *prog;
	env->ops = (*prog)->type < __MAX_BPF_PROG_TYPE ? bpf_verifier_ops_table[(*prog)->type] : nullptr;
	is_priv = capable(CAP_SYS_ADMIN);

	// Taken only after both allocations, so err_free_env can leave without unlocking.
	if (!is_priv)
		mutex_lock(&verifier_mutex);

	// Leaving all three at zero means no log; setting any of them requires a complete and valid
	// set.
	if (attr->log_level || attr->log_buf || attr->log_size) {
		struct bpf_verifier_log *log = &env->log;
		log->level = attr->log_level;
		log->ubuf = (char __user *)(unsigned long)attr->log_buf;
		log->len_total = attr->log_size;
		ret = -EINVAL;
		if (log->len_total < 128 || log->len_total > UINT_MAX >> 2 || !log->level || !log->ubuf ||
		    (log->level & ~BPF_LOG_MASK))
			goto err_unlock;
	}

	// If both flags are given, BPF_F_ANY_ALIGNMENT wins.
	env->strict_alignment = (attr->prog_flags & BPF_F_STRICT_ALIGNMENT) && !(attr->prog_flags & BPF_F_ANY_ALIGNMENT);
	env->allow_ptr_leaks = is_priv;
	if (is_priv)
		env->test_state_freq = attr->prog_flags & BPF_F_TEST_STATE_FREQ;

	ret = resolve_map_refs(env);
	if (ret < 0)
		goto skip_full_check;

	env->explored_states = (struct bpf_verifier_state_list **)kvzalloc((size_t)(len ? len : 1) * sizeof(void *), GFP_KERNEL);
	ret = -ENOMEM;
	if (!env->explored_states)
		goto skip_full_check;

	// Must come before the record checks, which compare against subprog_info.
	ret = find_subprogs(env);
	if (ret < 0)
		goto skip_full_check;
	ret = check_func_line_info(env, attr, uattr);
	if (ret < 0)
		goto skip_full_check;
	ret = check_control_flow(env);
	if (ret < 0)
		goto skip_full_check;
	if (!env->ops) {
		// A type nobody has built: nothing can say which helpers or context fields it has.
		verifier_print(env, "bpf verifier is misconfigured\n");
		ret = -EINVAL;
		goto skip_full_check;
	}
	ret = verify_paths(env);

skip_full_check:
	free_explored(env);
	if (ret == 0)
		ret = check_call_stack_depth(env);
	if (ret == 0) {
		// A tail call in the rewrite raises the depth for whatever the callee uses.
		env->prog->aux->stack_depth = env->subprog_info[0].stack_depth;
		// Runs after stack_depth is stored, so a depth raised during the rewrite is not
		// overwritten.
		ret = verifier_rewrite(env, attr);
	}

	env->verification_time = ktime_get_ns() - start_time;
	print_verification_stats(env);

	// A full log fails even a program that passed, and the non-zero result also prevents the
	// hand-over of the maps below.
	if (env->log.level && bpf_verifier_log_full(&env->log))
		ret = -ENOSPC;
	// The level was set but ubuf is gone: a copy to the user's buffer failed during the run.
	if (env->log.level && !env->log.ubuf) {
		ret = -EFAULT;
		goto err_release_maps;
	}

	if (ret == 0 && env->used_map_cnt) {
		auto **maps = (struct bpf_map **)kmalloc_array(env->used_map_cnt, sizeof(void *), GFP_KERNEL);
		if (!maps) {
			ret = -ENOMEM;
			goto err_release_maps;
		}
		memcpy(maps, env->used_maps, sizeof(void *) * env->used_map_cnt);
		env->prog->aux->used_maps = maps;
		env->prog->aux->used_map_cnt = env->used_map_cnt;
		// The references now belong to the program; the instructions hold plain constants.
		for (u32 i = 0; i < env->prog->len; i++)
			if (bpf_is_ldimm64(&env->prog->insnsi[i])) {
				// src_reg is cleared only now, when no pass needs the map marking any more; the
				// extra step skips the second slot.
				env->prog->insnsi[i].src_reg = 0;
				i++;
			}
		// Keeps release_maps below from dropping the references the program has just taken over.
		env->used_map_cnt = 0;
	}
	if (ret == 0 && env->prog->aux->func_info)
		// Patching may have moved the subprograms their records name.
		for (u32 i = 0; i < env->subprog_cnt; i++)
			env->prog->aux->func_info[i].insn_off = env->subprog_info[i].start;

err_release_maps:
	// Reached on success too, where it finds nothing left to drop if the maps were handed over.
	release_maps(env);
	*prog = env->prog;
err_unlock:
	if (!is_priv)
		mutex_unlock(&verifier_mutex);
	kvfree(env->insn_aux_data);
err_free_env:
	kvfree(env);
	return ret;
}
