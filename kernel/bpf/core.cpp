// BPF program objects and the architecture-independent half of turning them into native
// code: allocation and growth, deferred freeing, patching with jump adjustment, removal,
// the tag, line-info addresses, runtime selection, JIT images under the global limit,
// constant blinding, arrays of attached programs and the random helper's state.
#include <asm/pgtable-prot.h>
#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/hexdump.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/once.h>
#include <ombri/prandom.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/sha1.h>
#include <ombri/signal_struct.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/resource.h>


int bpf_jit_enable = 1;
int bpf_jit_harden;
int bpf_jit_kallsyms;
long bpf_jit_limit;
long bpf_jit_limit_max;
atomic_long_t bpf_jit_current;

DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

namespace {
constexpr unsigned int kPage = 4096;

unsigned int pages_for(unsigned int size) { return (size + kPage - 1) / kPage; }

void *prog_vzalloc(unsigned int size, gfp_t gfp_extra_flags)
{
	return __vmalloc(size, GFP_KERNEL | __GFP_ZERO | gfp_extra_flags, PAGE_KERNEL);
}
} // namespace

// A classic negative packet offset: from the network header (k >= -0x100000) or the
// link-layer header (down to -0x200000), only when the whole load lies inside the buffer.
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size)
{
	const u8 *ptr = nullptr;
	if (k >= SKF_NET_OFF) {
		ptr = skb_network_header(skb) + k - SKF_NET_OFF;
	} else if (k >= SKF_LL_OFF) {
		if (!skb_mac_header_was_set(skb))
			return nullptr;
		ptr = skb_mac_header(skb) + k - SKF_LL_OFF;
	}
	// Computed as integers: a pointer that wrapped below the buffer must not compare as
	// inside it.
	unsigned long p = (unsigned long)ptr, head = (unsigned long)skb->head, tail = (unsigned long)skb_tail_pointer(skb);
	if (ptr && p >= head && p + size >= p && p + size <= tail)
		return (void *)ptr;
	return nullptr;
}

// Locked-memory charge of a user's programs against RLIMIT_MEMLOCK.
int __bpf_prog_charge(struct user_struct *user, u32 pages)
{
	unsigned long memlock_limit = rlimit(RLIMIT_MEMLOCK) >> 12;
	if (!user)
		return 0;
	unsigned long user_bufs = (unsigned long)atomic_long_add_return(pages, &user->locked_vm);
	if (user_bufs > memlock_limit) {
		atomic_long_sub(pages, &user->locked_vm);
		return -EPERM;
	}
	return 0;
}

void __bpf_prog_uncharge(struct user_struct *user, u32 pages)
{
	if (user)
		atomic_long_sub(pages, &user->locked_vm);
}

struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags)
{
	size = pages_for(size) * kPage;
	auto *fp = (struct bpf_prog *)prog_vzalloc(size, gfp_extra_flags);
	if (!fp)
		return nullptr;
	auto *aux = (struct bpf_prog_aux *)kzalloc(sizeof(struct bpf_prog_aux), GFP_KERNEL | gfp_extra_flags);
	if (!aux) {
		vfree(fp);
		return nullptr;
	}
	fp->pages = (u16)(size / kPage);
	fp->aux = aux;
	fp->aux->prog = fp;
	fp->jit_requested = bpf_jit_enable != 0;
	INIT_LIST_HEAD(&fp->aux->ksym_lnode);
	return fp;
}

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
	struct bpf_prog *prog = bpf_prog_alloc_no_stats(size, gfp_extra_flags);
	if (!prog)
		return nullptr;
	prog->aux->stats = (struct bpf_prog_stats __percpu *)__alloc_percpu_gfp(sizeof(struct bpf_prog_stats), 8,
										   GFP_KERNEL | gfp_extra_flags);
	if (!prog->aux->stats) {
		kfree(prog->aux);
		vfree(prog);
		return nullptr;
	}
	return prog;
}

struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags)
{
	unsigned int pages = pages_for(size);
	if (pages <= fp_old->pages)
		return fp_old;
	u32 delta = pages - fp_old->pages;
	if (__bpf_prog_charge(fp_old->aux->user, delta))
		return nullptr;
	auto *fp = (struct bpf_prog *)prog_vzalloc(pages * kPage, gfp_extra_flags);
	if (!fp) {
		__bpf_prog_uncharge(fp_old->aux->user, delta);
		return nullptr;
	}
	memcpy(fp, fp_old, fp_old->pages * kPage);
	fp->pages = (u16)pages;
	fp->aux->prog = fp;
	// The aux record and its state now belong to the new image only.
	fp_old->aux = nullptr;
	__bpf_prog_free(fp_old);
	return fp;
}

void __bpf_prog_free(struct bpf_prog *fp)
{
	if (fp->aux) {
		free_percpu(fp->aux->stats);
		kfree(fp->aux);
	}
	vfree(fp);
}

namespace {
void bpf_prog_free_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, work);
	// Offloaded programs are never made here (nothing sets offload_requested), and the
	// call-chain buffers belong to tracing programs, which come with their own code.
	if (aux->func_cnt) {
		for (u32 i = 0; i < aux->func_cnt; i++)
			bpf_jit_free(aux->func[i]);
		kfree(aux->func);
		__bpf_prog_free(aux->prog);
	} else {
		bpf_jit_free(aux->prog);
	}
}
} // namespace

// Freeing may sleep (vfree, the image's permissions), and callers may not.
void bpf_prog_free(struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;
	INIT_WORK(&aux->work, bpf_prog_free_deferred);
	queue_work(system_unbound_wq, &aux->work);
}

int bpf_prog_calc_tag(struct bpf_prog *fp)
{
	u32 raw_size = (u32)round_up(bpf_prog_insn_size(fp) + sizeof(u64) + 1, SHA_MESSAGE_BYTES);
	u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
	auto *raw = (u8 *)vmalloc(raw_size);
	if (!raw)
		return -ENOMEM;
	sha_init(digest);
	memset(ws, 0, sizeof(ws));

	// Map descriptors are blanked so that the tag names the program, not the descriptor
	// numbers of one load.
	auto *dst = (struct bpf_insn *)raw;
	bool was_ld_map = false;
	for (u32 i = 0; i < fp->len; i++) {
		dst[i] = fp->insnsi[i];
		if (!was_ld_map && dst[i].code == (BPF_LD | BPF_IMM | BPF_DW) &&
		    (dst[i].src_reg == BPF_PSEUDO_MAP_FD || dst[i].src_reg == BPF_PSEUDO_MAP_VALUE)) {
			was_ld_map = true;
			dst[i].imm = 0;
		} else if (was_ld_map && dst[i].code == 0 && dst[i].dst_reg == 0 && dst[i].src_reg == 0 &&
			   dst[i].off == 0) {
			was_ld_map = false;
			dst[i].imm = 0;
		} else {
			was_ld_map = false;
		}
	}

	// The padding by hand: 0x80, zeros, and the bit count big-endian in the last 8 bytes of
	// the final block (raw_size already holds the block that takes them).
	u32 psize = bpf_prog_insn_size(fp);
	memset(raw + psize, 0, raw_size - psize);
	raw[psize] = 0x80;
	u64 bits = (u64)psize * 8;
	u8 *len_at = raw + raw_size - sizeof(u64);
	for (int b = 0; b < 8; b++)
		len_at[b] = (u8)(bits >> (56 - 8 * b));
	u32 blocks = raw_size / SHA_MESSAGE_BYTES;
	const u8 *todo = raw;
	while (blocks--) {
		sha_transform(digest, (const char *)todo, ws);
		todo += SHA_MESSAGE_BYTES;
	}
	for (int i = 0; i < BPF_TAG_SIZE; i++)
		fp->tag[i] = (u8)(digest[i / 4] >> (24 - 8 * (i % 4)));
	memset(ws, 0, sizeof(ws));
	vfree(raw);
	return 0;
}

namespace {
// Moves the jumps that cross the replaced range [pos, end_old), which now spans
// [pos, end_new). A probe only checks that every new offset fits.
int bpf_adj_delta_to_imm(struct bpf_insn *insn, u32 pos, s32 end_old, s32 end_new, s32 curr, bool probe_pass)
{
	const s64 imm_min = INT32_MIN, imm_max = INT32_MAX;
	s32 delta = end_new - end_old;
	s64 imm = insn->imm;
	if (curr < (s32)pos && curr + imm + 1 >= end_old)
		imm += delta;
	else if (curr >= end_new && curr + imm + 1 < end_new)
		imm -= delta;
	if (imm < imm_min || imm > imm_max)
		return -ERANGE;
	if (!probe_pass)
		insn->imm = (s32)imm;
	return 0;
}

int bpf_adj_delta_to_off(struct bpf_insn *insn, u32 pos, s32 end_old, s32 end_new, s32 curr, bool probe_pass)
{
	const s32 off_min = INT16_MIN, off_max = INT16_MAX;
	s32 delta = end_new - end_old;
	s32 off = insn->off;
	if (curr < (s32)pos && curr + off + 1 >= end_old)
		off += delta;
	else if (curr >= end_new && curr + off + 1 < end_new)
		off -= delta;
	if (off < off_min || off > off_max)
		return -ERANGE;
	if (!probe_pass)
		insn->off = (s16)off;
	return 0;
}

int bpf_adj_branches(struct bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe_pass)
{
	u32 i, insn_cnt = prog->len + (probe_pass ? (u32)(end_new - end_old) : 0);
	struct bpf_insn *insn = prog->insnsi;
	int ret = 0;
	for (i = 0; i < insn_cnt; i++, insn++) {
		// The probe runs on the unpatched program: past pos the instruction at i stands
		// where the old one at i - delta was, and the patch itself holds no jumps to move.
		if (probe_pass && i == pos) {
			i = (u32)end_new;
			insn = prog->insnsi + end_old;
		}
		if (i >= insn_cnt)
			break;
		u8 code = insn->code;
		if ((BPF_CLASS(code) != BPF_JMP && BPF_CLASS(code) != BPF_JMP32) || BPF_OP(code) == BPF_EXIT)
			continue;
		if (BPF_OP(code) == BPF_CALL) {
			if (insn->src_reg != BPF_PSEUDO_CALL)
				continue;
			ret = bpf_adj_delta_to_imm(insn, pos, end_old, end_new, (s32)i, probe_pass);
		} else {
			ret = bpf_adj_delta_to_off(insn, pos, end_old, end_new, (s32)i, probe_pass);
		}
		if (ret)
			break;
	}
	return ret;
}

void bpf_adj_linfo(struct bpf_prog *prog, u32 off, u32 delta)
{
	u32 nr_linfo = prog->aux->nr_linfo;
	if (!nr_linfo || !delta)
		return;
	struct bpf_line_info *linfo = prog->aux->linfo;
	u32 i;
	for (i = 0; i < nr_linfo; i++)
		if (off < linfo[i].insn_off)
			break;
	for (; i < nr_linfo; i++)
		linfo[i].insn_off += delta;
}
} // namespace

struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len)
{
	u32 i_len = 1, delta = len - i_len;
	if (len == 1) {
		memcpy(prog->insnsi + off, patch, sizeof(*patch));
		return prog;
	}
	u32 insn_adj_cnt = prog->len + delta;
	// Only a program this long can push an offset out of its 16 bits: check before
	// anything changes, so a refused patch leaves the program as it was.
	if (insn_adj_cnt > (u32)INT16_MAX) {
		int err = bpf_adj_branches(prog, off, (s32)(off + i_len), (s32)(off + len), true);
		if (err)
			return (struct bpf_prog *)ERR_PTR(err);
	}
	struct bpf_prog *prog_adj = bpf_prog_realloc(prog, bpf_prog_size(insn_adj_cnt), GFP_USER);
	if (!prog_adj)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);
	prog_adj->len = insn_adj_cnt;
	u32 insn_rest = insn_adj_cnt - off - len;
	memmove(prog_adj->insnsi + off + len, prog_adj->insnsi + off + i_len, sizeof(*patch) * insn_rest);
	memcpy(prog_adj->insnsi + off, patch, sizeof(*patch) * len);
	// The probe above (or the program's size) made sure this cannot fail.
	BUG_ON(bpf_adj_branches(prog_adj, off, (s32)(off + i_len), (s32)(off + len), false));
	bpf_adj_linfo(prog_adj, off, delta);
	return prog_adj;
}

int bpf_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt)
{
	memmove(prog->insnsi + off, prog->insnsi + off + cnt, sizeof(struct bpf_insn) * (prog->len - off - cnt));
	prog->len -= cnt;
	int err = bpf_adj_branches(prog, off, (s32)(off + cnt), (s32)off, false);
	WARN_ON_ONCE(err);
	return err;
}

int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog)
{
	if (!prog->aux->nr_linfo || !prog->jit_requested)
		return 0;
	prog->aux->jited_linfo = (void **)kcalloc(prog->aux->nr_linfo, sizeof(void *), GFP_KERNEL | __GFP_NOWARN);
	if (!prog->aux->jited_linfo)
		return -ENOMEM;
	return 0;
}

void bpf_prog_free_jited_linfo(struct bpf_prog *prog)
{
	kfree(prog->aux->jited_linfo);
	prog->aux->jited_linfo = nullptr;
}

void bpf_prog_free_unused_jited_linfo(struct bpf_prog *prog)
{
	if (prog->aux->jited_linfo && !prog->aux->jited_linfo[0])
		bpf_prog_free_jited_linfo(prog);
}

void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off)
{
	void **jited_linfo = prog->aux->jited_linfo;
	if (!jited_linfo)
		return;
	u32 linfo_idx = prog->aux->linfo_idx;
	const struct bpf_line_info *linfo = &prog->aux->linfo[linfo_idx];
	u32 insn_start = linfo[0].insn_off, insn_end = insn_start + prog->len;
	jited_linfo = &jited_linfo[linfo_idx];
	jited_linfo[0] = (void *)prog->bpf_func;
	u32 nr_linfo = prog->aux->nr_linfo - linfo_idx;
	for (u32 i = 1; i < nr_linfo && linfo[i].insn_off < insn_end; i++)
		jited_linfo[i] = (u8 *)prog->bpf_func + insn_to_jit_off[linfo[i].insn_off - insn_start - 1];
}

void bpf_prog_free_linfo(struct bpf_prog *prog)
{
	bpf_prog_free_jited_linfo(prog);
	kvfree(prog->aux->linfo);
}

// Executable images: the guard word, the page count, the code at a random offset within
// the first page, everything else trap words.
struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
	u32 size = (u32)round_up(proglen + sizeof(struct bpf_binary_header) + 128, kPage);
	u32 pages = size / kPage;
	long total = atomic_long_add_return(pages, &bpf_jit_current);
	if (total > bpf_jit_limit / (long)kPage && !capable(CAP_SYS_ADMIN)) {
		atomic_long_sub(pages, &bpf_jit_current);
		return nullptr;
	}
	auto *hdr = (struct bpf_binary_header *)bpf_jit_alloc_exec(size);
	if (!hdr) {
		atomic_long_sub(pages, &bpf_jit_current);
		return nullptr;
	}
	bpf_fill_ill_insns(hdr, size);
	hdr->magic = BPF_BINARY_HEADER_MAGIC;
	hdr->pages = pages;
	u32 hole = min_t(u32, size - (proglen + sizeof(*hdr)), kPage - sizeof(*hdr));
	u32 start = (get_random_u32() % hole) & ~(alignment - 1);
	*image_ptr = &hdr->image[start];
	return hdr;
}

void bpf_jit_binary_free(struct bpf_binary_header *hdr)
{
	u32 pages = hdr->pages;
	bpf_jit_free_exec(hdr);
	atomic_long_sub(pages, &bpf_jit_current);
}

static struct bpf_binary_header *bpf_jit_binary_hdr(const struct bpf_prog *fp)
{
	return (struct bpf_binary_header *)((unsigned long)fp->bpf_func & ~(unsigned long)(kPage - 1));
}

void bpf_jit_free(struct bpf_prog *fp)
{
	if (fp->jited) {
		WARN_ON_ONCE(!list_empty(&fp->aux->ksym_lnode) && fp->aux->ksym_lnode.prev != LIST_POISON2);
		bpf_jit_binary_free(bpf_jit_binary_hdr(fp));
	}
	__bpf_prog_free(fp);
}

int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn, bool extra_pass, u64 *func_addr,
			  bool *func_addr_fixed)
{
	s16 off = insn->off;
	s32 imm = insn->imm;
	*func_addr_fixed = insn->src_reg != BPF_PSEUDO_CALL;
	u8 *addr;
	if (!*func_addr_fixed) {
		// Subprogram addresses are known only once all of them are compiled.
		addr = nullptr;
		if (extra_pass) {
			if (prog->aux->func && off >= 0 && (u32)off < prog->aux->func_cnt)
				addr = (u8 *)prog->aux->func[off]->bpf_func;
			else
				return -EINVAL;
		}
	} else {
		addr = (u8 *)__bpf_call_base + imm;
	}
	*func_addr = (unsigned long)addr;
	return 0;
}

bool bpf_jit_blinding_enabled(struct bpf_prog *prog)
{
	if (!prog->jit_requested || !bpf_jit_harden)
		return false;
	if (bpf_jit_harden == 1 && capable(CAP_SYS_ADMIN))
		return false;
	return true;
}

namespace {
// The rewrite of one instruction with its constant hidden behind rnd; 0 when it stays.
int bpf_jit_blind_insn(const struct bpf_insn *from, const struct bpf_insn *aux, struct bpf_insn *to_buff,
		       bool emit_zext)
{
	struct bpf_insn *to = to_buff;
	u32 imm_rnd = get_random_u32();
	// A constant zero is only ever a clear: one XOR, no constant at all.
	if (from->code == (BPF_ALU | BPF_MOV | BPF_K) || from->code == (BPF_ALU64 | BPF_MOV | BPF_K)) {
		if (from->imm == 0 && from->dst_reg != BPF_REG_AX) {
			*to++ = BPF_ALU64_REG(BPF_XOR, from->dst_reg, from->dst_reg);
			return (int)(to - to_buff);
		}
	}
	if (from->dst_reg == BPF_REG_AX || from->src_reg == BPF_REG_AX)
		return 0;
	switch (from->code) {
	case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_MOV | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_K:
		*to++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ (u32)from->imm);
		*to++ = BPF_ALU32_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_ALU32_REG(from->code, from->dst_reg, BPF_REG_AX);
		break;
	case BPF_ALU64 | BPF_ADD | BPF_K:
	case BPF_ALU64 | BPF_SUB | BPF_K:
	case BPF_ALU64 | BPF_AND | BPF_K:
	case BPF_ALU64 | BPF_OR | BPF_K:
	case BPF_ALU64 | BPF_XOR | BPF_K:
	case BPF_ALU64 | BPF_MUL | BPF_K:
	case BPF_ALU64 | BPF_MOV | BPF_K:
	case BPF_ALU64 | BPF_DIV | BPF_K:
	case BPF_ALU64 | BPF_MOD | BPF_K:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ (u32)from->imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_ALU64_REG(from->code, from->dst_reg, BPF_REG_AX);
		break;
	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JNE | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JLT | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JLE | BPF_K:
	case BPF_JMP | BPF_JSGT | BPF_K:
	case BPF_JMP | BPF_JSLT | BPF_K:
	case BPF_JMP | BPF_JSGE | BPF_K:
	case BPF_JMP | BPF_JSLE | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_K:
	case BPF_JMP32 | BPF_JEQ | BPF_K:
	case BPF_JMP32 | BPF_JNE | BPF_K:
	case BPF_JMP32 | BPF_JGT | BPF_K:
	case BPF_JMP32 | BPF_JLT | BPF_K:
	case BPF_JMP32 | BPF_JGE | BPF_K:
	case BPF_JMP32 | BPF_JLE | BPF_K:
	case BPF_JMP32 | BPF_JSGT | BPF_K:
	case BPF_JMP32 | BPF_JSLT | BPF_K:
	case BPF_JMP32 | BPF_JSGE | BPF_K:
	case BPF_JMP32 | BPF_JSLE | BPF_K:
	case BPF_JMP32 | BPF_JSET | BPF_K: {
		// A backward jump now starts two instructions later.
		s16 off = from->off < 0 ? (s16)(from->off - 2) : from->off;
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ (u32)from->imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_RAW_INSN(BPF_CLASS(from->code) | BPF_OP(from->code) | BPF_X, from->dst_reg, BPF_REG_AX, off, 0);
		break;
	}
	case BPF_LD | BPF_IMM | BPF_DW:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ (u32)aux[1].imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_ALU64_IMM(BPF_LSH, BPF_REG_AX, 32);
		*to++ = BPF_ALU64_REG(BPF_MOV, aux[0].dst_reg, BPF_REG_AX);
		break;
	case 0: /* the second half of a wide load */
		*to++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ (u32)aux[0].imm);
		*to++ = BPF_ALU32_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		if (emit_zext)
			*to++ = BPF_ZEXT_REG(BPF_REG_AX);
		*to++ = BPF_ALU64_REG(BPF_OR, aux[0].dst_reg, BPF_REG_AX);
		break;
	case BPF_ST | BPF_MEM | BPF_DW:
	case BPF_ST | BPF_MEM | BPF_W:
	case BPF_ST | BPF_MEM | BPF_H:
	case BPF_ST | BPF_MEM | BPF_B:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ (u32)from->imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_STX_MEM(from->code, from->dst_reg, BPF_REG_AX, from->off);
		break;
	}
	return (int)(to - to_buff);
}

struct bpf_prog *bpf_prog_clone_create(struct bpf_prog *fp_other, gfp_t gfp_extra_flags)
{
	auto *fp = (struct bpf_prog *)prog_vzalloc(fp_other->pages * kPage, gfp_extra_flags);
	if (fp) {
		// The aux record is shared and still points at the original.
		memcpy(fp, fp_other, fp_other->pages * kPage);
	}
	return fp;
}

void bpf_prog_clone_free(struct bpf_prog *fp)
{
	// The aux record lives on with the other program.
	fp->aux = nullptr;
	__bpf_prog_free(fp);
}
} // namespace

void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other)
{
	fp->aux->prog = fp;
	bpf_prog_clone_free(fp_other);
}

struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *prog)
{
	struct bpf_insn insn_buff[16], aux[2];
	if (!bpf_jit_blinding_enabled(prog) || prog->blinded)
		return prog;
	struct bpf_prog *clone = bpf_prog_clone_create(prog, GFP_USER);
	if (!clone)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);
	u32 insn_cnt = clone->len;
	struct bpf_insn *insn = clone->insnsi;
	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		// Both halves of a wide load are rewritten from the original immediates.
		if (insn[0].code == (BPF_LD | BPF_IMM | BPF_DW) && i + 1 < insn_cnt && insn[1].code == 0)
			memcpy(aux, insn, sizeof(aux));
		int rewritten = bpf_jit_blind_insn(insn, aux, insn_buff, clone->aux->verifier_zext);
		if (!rewritten)
			continue;
		struct bpf_prog *tmp = bpf_patch_insn_single(clone, i, insn_buff, (u32)rewritten);
		if (IS_ERR(tmp)) {
			// The original keeps the aux record; only the clone goes.
			bpf_jit_prog_release_other(prog, clone);
			return tmp;
		}
		clone = tmp;
		u32 insn_delta = (u32)rewritten - 1;
		insn_cnt += insn_delta;
		insn = clone->insnsi + i + insn_delta;
		i += insn_delta;
	}
	clone->blinded = 1;
	return clone;
}

// The placeholder entry until the JIT has run: never reached by a checked call.
static unsigned int __bpf_prog_ret0_warn(const void *, const struct bpf_insn *)
{
	WARN_ON_ONCE(1);
	return 0;
}

bool bpf_prog_array_compatible(struct bpf_array *array, const struct bpf_prog *fp)
{
	if (fp->kprobe_override)
		return false;
	if (!array->owner_prog_type) {
		array->owner_prog_type = fp->type;
		array->owner_jited = fp->jited;
		return true;
	}
	return array->owner_prog_type == fp->type && array->owner_jited == fp->jited;
}

static int bpf_check_tail_call(const struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;
	for (u32 i = 0; i < aux->used_map_cnt; i++) {
		struct bpf_map *map = aux->used_maps[i];
		if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY)
			continue;
		if (!bpf_prog_array_compatible(container_of(map, struct bpf_array, map), fp))
			return -EINVAL;
	}
	return 0;
}

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err)
{
	if (!fp->bpf_func) {
		fp->bpf_func = __bpf_prog_ret0_warn;
		// Nothing sets offload_requested: programs for devices come with network devices.
		*err = bpf_prog_alloc_jited_linfo(fp);
		if (*err)
			return fp;
		fp = bpf_int_jit_compile(fp);
		if (!fp->jited) {
			bpf_prog_free_jited_linfo(fp);
			// There is no interpreter to fall back on.
			*err = -ENOTSUPP;
			return fp;
		}
		bpf_prog_free_unused_jited_linfo(fp);
	}
	*err = bpf_check_tail_call(fp);
	return fp;
}

// Program arrays.
static unsigned int dummy_bpf_prog_func(const void *, const struct bpf_insn *) { return 1; }

struct bpf_prog bpf_dummy_prog = {
	.pages = 0,
	.jited = 0,
	.jit_requested = 0,
	.undo_set_mem = 0,
	.cb_access = 0,
	.dst_needed = 0,
	.blinded = 0,
	.is_func = 0,
	.kprobe_override = 0,
	.has_callchain_buf = 0,
	.enforce_expected_attach_type = 0,
	.type = BPF_PROG_TYPE_UNSPEC,
	.expected_attach_type = 0,
	.len = 0,
	.jited_len = 0,
	.tag = {},
	.aux = nullptr,
	.orig_prog = nullptr,
	.bpf_func = dummy_bpf_prog_func,
};

// The shared empty set: one NULL item after the head.
namespace {
struct {
	struct bpf_prog_array hdr;
	struct bpf_prog_array_item null_item;
} empty_prog_array;

struct bpf_prog_array *bpf_empty_prog_array() { return &empty_prog_array.hdr; }
} // namespace

struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags)
{
	if (prog_cnt)
		return (struct bpf_prog_array *)kzalloc(sizeof(struct bpf_prog_array) +
							    sizeof(struct bpf_prog_array_item) * (prog_cnt + 1),
							flags);
	return bpf_empty_prog_array();
}

void bpf_prog_array_free(struct bpf_prog_array *progs)
{
	if (!progs || progs == bpf_empty_prog_array())
		return;
	kfree_rcu(progs, rcu);
}

int bpf_prog_array_length(struct bpf_prog_array *array)
{
	int cnt = 0;
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog != &bpf_dummy_prog)
			cnt++;
	return cnt;
}

bool bpf_prog_array_is_empty(struct bpf_prog_array *array)
{
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog != &bpf_dummy_prog)
			return false;
	return true;
}

namespace {
// The ids of the live programs, at most request_cnt; true when more remain.
bool bpf_prog_array_copy_core(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt)
{
	u32 i = 0;
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++) {
		if (item->prog == &bpf_dummy_prog)
			continue;
		if (i == request_cnt)
			return true;
		prog_ids[i++] = item->prog->aux->id;
	}
	return false;
}
} // namespace

int bpf_prog_array_copy_to_user(struct bpf_prog_array *array, u32 __user *prog_ids, u32 cnt)
{
	auto *ids = (u32 *)kcalloc(cnt, sizeof(u32), GFP_USER | __GFP_NOWARN);
	if (!ids)
		return -ENOMEM;
	bool nospc = bpf_prog_array_copy_core(array, ids, cnt);
	unsigned long err = copy_to_user(prog_ids, ids, cnt * sizeof(u32));
	kfree(ids);
	if (err)
		return -EFAULT;
	if (nospc)
		return -ENOSPC;
	return 0;
}

void bpf_prog_array_delete_safe(struct bpf_prog_array *array, struct bpf_prog *old_prog)
{
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog == old_prog) {
			WRITE_ONCE(item->prog, &bpf_dummy_prog);
			break;
		}
}

int bpf_prog_array_copy(struct bpf_prog_array *old_array, struct bpf_prog *exclude_prog,
			struct bpf_prog *include_prog, struct bpf_prog_array **new_array)
{
	int new_prog_cnt = 0, carry_prog_cnt = 0;
	bool found_exclude = false;
	if (old_array) {
		for (struct bpf_prog_array_item *existing = old_array->items; existing->prog; existing++) {
			if (existing->prog == exclude_prog) {
				found_exclude = true;
				continue;
			}
			if (existing->prog != &bpf_dummy_prog)
				carry_prog_cnt++;
			if (existing->prog == include_prog)
				return -EEXIST;
		}
	}
	if (exclude_prog && !found_exclude)
		return -ENOENT;
	new_prog_cnt = carry_prog_cnt + (include_prog ? 1 : 0);
	if (!new_prog_cnt) {
		*new_array = nullptr;
		return 0;
	}
	struct bpf_prog_array *array = bpf_prog_array_alloc((u32)new_prog_cnt + 1, GFP_KERNEL);
	if (!array)
		return -ENOMEM;
	struct bpf_prog_array_item *new_prog = array->items;
	if (carry_prog_cnt) {
		for (struct bpf_prog_array_item *existing = old_array->items; existing->prog; existing++)
			if (existing->prog != exclude_prog && existing->prog != &bpf_dummy_prog)
				*new_prog++ = *existing;
	}
	if (include_prog)
		(new_prog++)->prog = include_prog;
	new_prog->prog = nullptr;
	*new_array = array;
	return 0;
}

int bpf_prog_array_copy_info(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt, u32 *prog_cnt)
{
	u32 cnt = 0;
	if (array)
		cnt = (u32)bpf_prog_array_length(array);
	*prog_cnt = cnt;
	// Only the count was asked for, or there is nothing to copy.
	if (!request_cnt || !cnt)
		return 0;
	return bpf_prog_array_copy_core(array, prog_ids, request_cnt) ? -ENOSPC : 0;
}

// The random helper: one generator state per CPU, seeded once.
namespace {
DEFINE_PER_CPU(struct rnd_state, bpf_user_rnd_state);

void bpf_user_rnd_seed(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		prandom_seed_state(per_cpu_ptr(&bpf_user_rnd_state, cpu), ((u64)get_random_u32() << 32) | get_random_u32());
}
} // namespace

void bpf_user_rnd_init_once(void) { DO_ONCE(bpf_user_rnd_seed); }

u32 bpf_user_rnd_u32(void)
{
	preempt_disable();
	u32 res = prandom_u32_state(this_cpu_ptr(&bpf_user_rnd_state));
	preempt_enable();
	return res;
}

// Calls go to this address plus the call's immediate; it itself does nothing.
u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

int bpf_jit_limit_init(void)
{
	bpf_jit_limit_max = (long)bpf_jit_alloc_exec_limit();
	u64 limit = round_up(bpf_jit_limit_max >> 2, (long)kPage);
	bpf_jit_limit = (long)min_t(u64, limit, (u64)LONG_MAX);
	return 0;
}
pure_initcall(bpf_jit_limit_init);

void bpf_jit_dump(unsigned int flen, unsigned int proglen, u32 pass, void *image)
{
	pr_err("flen=%u proglen=%u pass=%u image=%pK from=%s pid=%d\n", flen, proglen, pass, image, current->comm,
	       task_pid_nr(current));
	if (image)
		print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image, proglen, false);
}

void bpf_prog_entry_bad(const struct bpf_prog *prog)
{
	panic("bpf: refused entry %px of program %px: not a checked JIT image", (void *)prog->bpf_func, (void *)prog);
}
