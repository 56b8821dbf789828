// The program types that exist only for group hooks: device access, sysctl access and
// socket options. For each, what a program may read and write of its context, how those
// accesses become accesses of the kernel's own context, and the helpers it may call;
// and the four sysctl helpers.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/errno.h>
#include <ombri/filter.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>

namespace {

// Decides at load time what device, sysctl and socket-option programs may do, and supplies the
// sysctl helpers they call at run time. The three verifier tables at the end are the entry points:
// the verifier asks them whether a helper may be called and whether a context access is allowed.
// For sysctl and socket options it then has the accepted access rewritten against the kernel's
// record. The access checks and the rewriters must agree on the field offsets. The sysctl helpers
// share one kernel context per run, so a value set by one is what a later read of the new value
// returns.
constexpr int kSizeDefault = 4;

// Accepts 1, 2 and 4 bytes. The mask test keeps powers of two: 4 & 3 is 0, while 3 & 2 is 2 and is
// refused.
bool narrow_ok(int size) { return size > 0 && size <= kSizeDefault && !(size & (size - 1)); }

// Tells the verifier how wide the whole field is, so that it can turn a narrower load into a
// full-field load and extract the wanted bytes.
void record_field_size(struct bpf_insn_access_aux *info) { info->ctx_field_size = kSizeDefault; }

// What every group program may call.
const struct bpf_func_proto *cgroup_base_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	// A null result makes the verifier refuse the call, so a helper not listed here or in a type's
	// own switch is unavailable to that type.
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
	case BPF_FUNC_get_current_uid_gid:
		return &bpf_get_current_uid_gid_proto;
	case BPF_FUNC_get_current_cgroup_id:
		return &bpf_get_current_cgroup_id_proto;
	case BPF_FUNC_get_local_storage:
		return &bpf_get_local_storage_proto;
	default:
		// The trace buffer's printing helper comes with the tracing program types.
		return nullptr;
	}
}

/* ---- device access ---- */

bool cgroup_dev_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
				struct bpf_insn_access_aux *info)
{
	if (type == BPF_WRITE)
		return false;
	// The remainder test demands natural alignment: 4 bytes at offset 2 fail, 2 bytes at offset 2
	// pass. The size test comes before it and so also prevents a division by zero.
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_cgroup_dev_ctx) || off % size)
		return false;
	// Fields ahead of major may be read in part; from major on only whole 4-byte reads pass.
	if (off < (int)offsetof(struct bpf_cgroup_dev_ctx, major)) {
		record_field_size(info);
		return narrow_ok(size);
	}
	return size == kSizeDefault;
}

/* ---- sysctl access ---- */

bool sysctl_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			    struct bpf_insn_access_aux *info)
{
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_sysctl) || off % size)
		return false;
	// The write flag is read-only to programs, in any permitted width. An 8-byte read at offset 0
	// passes the bounds test above but fails in narrow_ok, so no load can span both fields.
	if (off < (int)offsetof(struct bpf_sysctl, file_pos)) {
		if (type != BPF_READ)
			return false;
		record_field_size(info);
		return narrow_ok(size);
	}
	if (type == BPF_READ) {
		record_field_size(info);
		return narrow_ok(size);
	}
	// A store to file_pos must cover the whole field, because the rewriter emits a fixed 4-byte
	// store for it.
	return size == kSizeDefault;
}

// Replaces one context access by instructions on bpf_sysctl_kern, written to insn_buf, and returns
// how many there are: one for the write flag, two for a position read, four for a position write.
// An offset that matches no field start emits nothing and returns 0.
u32 sysctl_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
			      struct bpf_prog *, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	switch (si->off) {
	case offsetof(struct bpf_sysctl, write):
		*insn++ = BPF_LDX_MEM(BPF_W, si->dst_reg, si->src_reg, offsetof(struct bpf_sysctl_kern, write));
		*target_size = sizeof(u32);
		break;
	case offsetof(struct bpf_sysctl, file_pos):
		// The position lives behind a pointer; its low word is the field.
		if (type == BPF_WRITE) {
			// A register that is neither operand carries the pointer, saved around the store.
			int treg = BPF_REG_9;
			// Two tests are enough because there are only two operands. With src 9 and dst 8 the
			// register falls to 8, then to 7; with src 8 and dst 7 it stays 9. The program may
			// hold a live value in the chosen register, hence the save to tmp_reg and the reload,
			// both through dst, which still points to the context.
			if (si->src_reg == treg || si->dst_reg == treg)
				--treg;
			if (si->src_reg == treg || si->dst_reg == treg)
				--treg;
			*insn++ = BPF_STX_MEM(BPF_DW, si->dst_reg, treg, offsetof(struct bpf_sysctl_kern, tmp_reg));
			*insn++ = BPF_LDX_MEM(BPF_DW, treg, si->dst_reg, offsetof(struct bpf_sysctl_kern, ppos));
			*insn++ = BPF_STX_MEM(BPF_W, treg, si->src_reg, 0);
			*insn++ = BPF_LDX_MEM(BPF_DW, treg, si->dst_reg, offsetof(struct bpf_sysctl_kern, tmp_reg));
		} else {
			*insn++ = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg, offsetof(struct bpf_sysctl_kern, ppos));
			*insn++ = BPF_LDX_MEM(BPF_SIZE(si->code), si->dst_reg, si->dst_reg, 0);
		}
		*target_size = sizeof(u32);
		break;
	}
	return (u32)(insn - insn_buf);
}

// A bounded copy that always terminates: the length copied, or -E2BIG when it did not fit.
long copy_name(char *dst, const char *src, size_t len)
{
	if (!len)
		return -E2BIG;
	// A result equal to len means no terminator was found within the buffer, so the string and its
	// zero byte do not fit. "net" with len 4 copies 4 bytes and returns 3; "kernel" with len 4
	// leaves "ker" and returns -E2BIG.
	size_t n = strnlen(src, len);
	if (n == len) {
		memcpy(dst, src, len - 1);
		dst[len - 1] = '\0';
		return -E2BIG;
	}
	memcpy(dst, src, n + 1);
	return (long)n;
}

// The directories from the top down, each followed by "/"; the unnamed top adds nothing.
long copy_dir_path(const struct ctl_dir *dir, char **bufp, size_t *lenp)
{
	if (!dir)
		return 0;
	// Recursing before copying puts the parents first. All levels share bufp and lenp, so each one
	// continues where its parent stopped, and an error from above ends the walk at once.
	long total = copy_dir_path(dir->header.parent, bufp, lenp);
	if (total < 0)
		return total;
	const char *name = dir->header.ctl_table ? dir->header.ctl_table[0].procname : nullptr;
	if (!name || !*name)
		return total;
	// Each piece overwrites the terminator of the one before. Directories "net" and "ipv4" give
	// "net/ipv4/" and a total of 9. copy_name succeeds only when its length is below *lenp, so at
	// least one byte remains for the terminator.
	const char *parts[] = {name, "/"};
	for (const char *part : parts) {
		long n = copy_name(*bufp, part, *lenp);
		if (n < 0)
			return n;
		*bufp += n;
		*lenp -= (size_t)n;
		total += n;
	}
	return total;
}

// Both value helpers: zero-filled past a value that fits, terminated and -E2BIG otherwise.
long copy_sysctl_value(char *dst, size_t dst_len, const char *src, size_t src_len)
{
	if (!dst)
		return -EINVAL;
	if (!dst_len)
		return -E2BIG;
	// An absent value still clears the whole destination, so the caller's buffer has defined
	// contents even on this error.
	if (!src || !src_len) {
		memset(dst, 0, dst_len);
		return -EINVAL;
	}
	memcpy(dst, src, min(dst_len, src_len));
	// Equal lengths count as too long, since no byte is left for the terminator. A 4-byte value in
	// an 8-byte buffer gets four zeros and returns 4; in a 4-byte buffer it keeps three bytes and
	// returns -E2BIG.
	if (dst_len > src_len) {
		memset(dst + src_len, 0, dst_len - src_len);
		return (long)src_len;
	}
	dst[dst_len - 1] = '\0';
	return -E2BIG;
}

} // namespace

extern "C" {
// Every helper has the same shape, five 64-bit arguments and a 64-bit result, matching the BPF
// call convention. Pointers arrive as integers, and errors return as negative values in the u64.
u64 bpf_sysctl_get_name(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 bpf_sysctl_get_current_value(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_sysctl_get_new_value(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_sysctl_set_new_value(u64 r1, u64 r2, u64 r3, u64, u64);
}

// Writes the entry's name, preceded by its directory path unless BPF_F_SYSCTL_BASE_NAME is set;
// other flag bits are ignored. copy_dir_path advances buf and buf_len, so the name lands right
// behind the path. Success returns the combined length without the terminator: 9 for "net/ipv4/"
// plus 7 for "tcp_mem" is 16.
u64 bpf_sysctl_get_name(u64 r1, u64 r2, u64 r3, u64 flags, u64)
{
	auto *ctx = (struct bpf_sysctl_kern *)(unsigned long)r1;
	char *buf = (char *)(unsigned long)r2;
	size_t buf_len = (size_t)r3;
	if (!buf)
		return (u64)(long)-EINVAL;
	long dir_len = 0;
	if (!(flags & BPF_F_SYSCTL_BASE_NAME)) {
		if (!ctx->head)
			return (u64)(long)-EINVAL;
		dir_len = copy_dir_path(ctx->head->parent, &buf, &buf_len);
		if (dir_len < 0)
			return (u64)dir_len;
	}
	long n = copy_name(buf, ctx->table->procname, buf_len);
	return (u64)(n < 0 ? n : dir_len + n);
}

u64 bpf_sysctl_get_current_value(u64 r1, u64 r2, u64 r3, u64, u64)
{
	auto *ctx = (struct bpf_sysctl_kern *)(unsigned long)r1;
	return (u64)copy_sysctl_value((char *)(unsigned long)r2, (size_t)r3, (const char *)ctx->cur_val, ctx->cur_len);
}

u64 bpf_sysctl_get_new_value(u64 r1, u64 r2, u64 r3, u64, u64)
{
	auto *ctx = (struct bpf_sysctl_kern *)(unsigned long)r1;
	char *buf = (char *)(unsigned long)r2;
	size_t buf_len = (size_t)r3;
	// A read of the sysctl has no new value. The buffer is cleared all the same, because the
	// prototype lets programs pass uninitialised memory.
	if (!ctx->write) {
		if (buf && buf_len)
			memset(buf, 0, buf_len);
		return (u64)(long)-EINVAL;
	}
	return (u64)copy_sysctl_value(buf, buf_len, (const char *)ctx->new_val, ctx->new_len);
}

u64 bpf_sysctl_set_new_value(u64 r1, u64 r2, u64 r3, u64, u64)
{
	auto *ctx = (struct bpf_sysctl_kern *)(unsigned long)r1;
	const char *buf = (const char *)(unsigned long)r2;
	size_t buf_len = (size_t)r3;
	// Only a write that already carries a non-empty value can have it replaced.
	if (!ctx->write || !ctx->new_val || !ctx->new_len || !buf || !buf_len)
		return (u64)(long)-EINVAL;
	// The new value must leave room for its terminator in the page-sized buffer.
	if (buf_len > 4095)
		return (u64)(long)-E2BIG;
	// Copies no terminator; new_len alone marks the end of the value. new_updated records that the
	// program replaced it.
	memcpy(ctx->new_val, buf, buf_len);
	ctx->new_len = buf_len;
	ctx->new_updated = 1;
	return 0;
}

namespace {

// The name buffer must be initialised by the program: copy_name writes nothing past the
// terminator, so a short name leaves the rest of the buffer as it was.
const struct bpf_func_proto bpf_sysctl_get_name_proto = {
	.func = bpf_sysctl_get_name,
	.pkt_access = false,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_MEM,
	.arg3_type = ARG_CONST_SIZE,
	.arg4_type = ARG_ANYTHING,
	.arg5_type = ARG_DONTCARE,
};

// Uninitialised memory is acceptable here because each outcome for a non-null, non-empty buffer
// writes all of it: value plus zeros, truncated value, or zeros alone. A new early return must
// keep that, or stale stack bytes would count as initialised.
const struct bpf_func_proto bpf_sysctl_get_current_value_proto = {
	.func = bpf_sysctl_get_current_value,
	.pkt_access = false,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_UNINIT_MEM,
	.arg3_type = ARG_CONST_SIZE,
	.arg4_type = ARG_DONTCARE,
	.arg5_type = ARG_DONTCARE,
};

const struct bpf_func_proto bpf_sysctl_get_new_value_proto = {
	.func = bpf_sysctl_get_new_value,
	.pkt_access = false,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_UNINIT_MEM,
	.arg3_type = ARG_CONST_SIZE,
	.arg4_type = ARG_DONTCARE,
	.arg5_type = ARG_DONTCARE,
};

const struct bpf_func_proto bpf_sysctl_set_new_value_proto = {
	.func = bpf_sysctl_set_new_value,
	.pkt_access = false,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_MEM,
	.arg3_type = ARG_CONST_SIZE,
	.arg4_type = ARG_DONTCARE,
	.arg5_type = ARG_DONTCARE,
};

const struct bpf_func_proto *sysctl_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_sysctl_get_name:
		return &bpf_sysctl_get_name_proto;
	case BPF_FUNC_sysctl_get_current_value:
		return &bpf_sysctl_get_current_value_proto;
	case BPF_FUNC_sysctl_get_new_value:
		return &bpf_sysctl_get_new_value_proto;
	case BPF_FUNC_sysctl_set_new_value:
		return &bpf_sysctl_set_new_value_proto;
	case BPF_FUNC_strtol:
		return &bpf_strtol_proto;
	case BPF_FUNC_strtoul:
		return &bpf_strtoul_proto;
	default:
		return cgroup_base_func_proto(func_id, prog);
	}
}

/* ---- socket options ---- */

const struct bpf_func_proto *cg_sockopt_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_tcp_sock:
	case BPF_FUNC_sk_storage_get:
	case BPF_FUNC_sk_storage_delete:
		// The socket views and socket storage come with the networking program types.
		return nullptr;
	default:
		return cgroup_base_func_proto(func_id, prog);
	}
}

// The answer depends on the attach type as well as the offset, so expected_attach_type must be set
// before verification. Programs on the get side may read and write retval; those on the set side
// may change level and optname; both may change optlen. The pointer fields cannot be overwritten.
bool cg_sockopt_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info)
{
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_sockopt) || off % size)
		return false;
	if (type == BPF_WRITE) {
		switch (off) {
		case offsetof(struct bpf_sockopt, retval):
			return size == kSizeDefault && prog->expected_attach_type == BPF_CGROUP_GETSOCKOPT;
		case offsetof(struct bpf_sockopt, optname):
		case offsetof(struct bpf_sockopt, level):
			return size == kSizeDefault && prog->expected_attach_type == BPF_CGROUP_SETSOCKOPT;
		case offsetof(struct bpf_sockopt, optlen):
			return size == kSizeDefault;
		default:
			return false;
		}
	}
	switch (off) {
	// Pointer fields load only as whole 8-byte values, and reg_type tells the verifier what the
	// register then holds. Marking optval and optval_end as packet start and end makes programs
	// compare against the end before touching the option's bytes.
	case offsetof(struct bpf_sockopt, sk):
		info->reg_type = PTR_TO_SOCKET;
		return size == 8;
	case offsetof(struct bpf_sockopt, optval):
		info->reg_type = PTR_TO_PACKET;
		return size == 8;
	case offsetof(struct bpf_sockopt, optval_end):
		info->reg_type = PTR_TO_PACKET_END;
		return size == 8;
	case offsetof(struct bpf_sockopt, retval):
		return size == kSizeDefault && prog->expected_attach_type == BPF_CGROUP_GETSOCKOPT;
	default:
		return size == kSizeDefault;
	}
}

// Each field is the same-named field of the kernel's record.
struct sockopt_field {
	s16 off, koff;
	// Holds the instruction's size code, BPF_W or BPF_DW, not a byte count; the rewriter converts
	// it to 4 or 8 for target_size.
	u8 size;
};
constexpr sockopt_field kSockoptFields[] = {
	{offsetof(struct bpf_sockopt, sk), offsetof(struct bpf_sockopt_kern, sk), BPF_DW},
	{offsetof(struct bpf_sockopt, optval), offsetof(struct bpf_sockopt_kern, optval), BPF_DW},
	{offsetof(struct bpf_sockopt, optval_end), offsetof(struct bpf_sockopt_kern, optval_end), BPF_DW},
	{offsetof(struct bpf_sockopt, level), offsetof(struct bpf_sockopt_kern, level), BPF_W},
	{offsetof(struct bpf_sockopt, optname), offsetof(struct bpf_sockopt_kern, optname), BPF_W},
	{offsetof(struct bpf_sockopt, optlen), offsetof(struct bpf_sockopt_kern, optlen), BPF_W},
	{offsetof(struct bpf_sockopt, retval), offsetof(struct bpf_sockopt_kern, retval), BPF_W},
};

u32 cg_sockopt_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				  struct bpf_prog *, u32 *target_size)
{
	for (const sockopt_field &f : kSockoptFields) {
		// Only an exact field start matches. A new context field therefore needs a table entry as
		// well as a rule in the access check, or its accesses yield 0 instructions.
		if (f.off != si->off)
			continue;
		if (type == BPF_WRITE)
			insn_buf[0] = BPF_STX_MEM(f.size, si->dst_reg, si->src_reg, f.koff);
		else
			insn_buf[0] = BPF_LDX_MEM(f.size, si->dst_reg, si->src_reg, f.koff);
		*target_size = f.size == BPF_DW ? 8 : 4;
		return 1;
	}
	return 0;
}

// Programs may write the option's bytes directly; the buffer is a zeroed kernel copy that
// needs nothing done first.
int cg_sockopt_get_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

// Compiled programs carry these offsets as numbers, so a layout change would break them. In the
// socket-option context three 8-byte pointers fill bytes 0 to 23, and four 4-byte fields bring it
// to 40, with retval last at 36.
static_assert(sizeof(struct bpf_cgroup_dev_ctx) == 12, "device context");
static_assert(sizeof(struct bpf_sysctl) == 8, "sysctl context");
static_assert(sizeof(struct bpf_sockopt) == 40, "socket-option context");
static_assert(offsetof(struct bpf_sockopt, level) == 24 && offsetof(struct bpf_sockopt, retval) == 36,
	      "socket-option context");
static_assert(sizeof(struct bpf_cgroup_storage_key) == 16, "storage key");

} // namespace

// Without a rewriter, a device program's loads run as written, so the hook must pass it a
// bpf_cgroup_dev_ctx itself, not a separate kernel record.
const struct bpf_verifier_ops cg_dev_verifier_ops = {
	.get_func_proto = cgroup_base_func_proto,
	.is_valid_access = cgroup_dev_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
};

const struct bpf_verifier_ops cg_sysctl_verifier_ops = {
	.get_func_proto = sysctl_func_proto,
	.is_valid_access = sysctl_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sysctl_convert_ctx_access,
};

const struct bpf_verifier_ops cg_sockopt_verifier_ops = {
	.get_func_proto = cg_sockopt_func_proto,
	.is_valid_access = cg_sockopt_is_valid_access,
	.gen_prologue = cg_sockopt_get_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = cg_sockopt_convert_ctx_access,
};

// None of the three has a test run.
const struct bpf_prog_ops cg_dev_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops cg_sysctl_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops cg_sockopt_prog_ops = {.test_run = nullptr};
