// JIT programs as kernel symbols: a list in load order for /proc/kallsyms and two
// red-black trees by image address, kept as a latch so that lookups from any context
// (stack traces, %pS) take no lock: a reader uses the copy the sequence count's low bit
// names while the writer edits the other.
#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/rcupdate.h>
#include <ombri/seqlock.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <uapi/ombri/capability.h>

namespace {
// Publishes JIT images as named symbols and answers which program owns an address. Adding links a
// program into the list and both trees under bpf_lock, and deleting undoes that under the same
// lock. Address queries search one tree by image range, while the numbered listing walks the list;
// both run inside an RCU read section. A program therefore has to be taken out here, and a grace
// period has to pass, before its memory goes.
DEFINE_SPINLOCK(bpf_lock);
LIST_HEAD(bpf_kallsyms);
seqcount_t bpf_tree_seq = SEQCNT_ZERO(bpf_tree_seq);
struct rb_root bpf_tree[2];

constexpr unsigned long kPage = 4096;

// The image header is found by rounding the entry point down to a page, 0x7040 to 0x7000, which
// holds only while the entry lies in the image's first page.
struct bpf_binary_header *prog_hdr(const struct bpf_prog *fp)
{
	return (struct bpf_binary_header *)((unsigned long)fp->bpf_func & ~(kPage - 1));
}

void bpf_get_prog_addr_region(const struct bpf_prog *prog, unsigned long *symbol_start, unsigned long *symbol_end)
{
	const struct bpf_binary_header *hdr = prog_hdr(prog);
	unsigned long addr = (unsigned long)hdr;
	*symbol_start = addr;
	*symbol_end = addr + hdr->pages * kPage;
}

struct bpf_prog_aux *aux_of(struct rb_node *n, int idx) { return container_of(n, struct bpf_prog_aux, ksym_tnode[idx]); }

bool bpf_ksym_tree_less(struct rb_node *a, struct rb_node *b, int idx)
{
	return prog_hdr(aux_of(a, idx)->prog) < prog_hdr(aux_of(b, idx)->prog);
}

// 0 when the program's image holds addr, else the side to go on.
int bpf_ksym_tree_cmp(unsigned long addr, struct rb_node *n, int idx)
{
	unsigned long val = addr, symbol_start, symbol_end;
	bpf_get_prog_addr_region(aux_of(n, idx)->prog, &symbol_start, &symbol_end);
	if (val < symbol_start)
		return -1;
	// The end is exclusive: two pages at 0x7000 cover up to 0x8fff, and 0x9000 lies to the right.
	if (val >= symbol_end)
		return 1;
	return 0;
}

void tree_insert(struct bpf_prog_aux *aux, int idx)
{
	struct rb_node **link = &bpf_tree[idx].rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = bpf_ksym_tree_less(&aux->ksym_tnode[idx], parent, idx) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&aux->ksym_tnode[idx], parent, link);
	rb_insert_color(&aux->ksym_tnode[idx], &bpf_tree[idx]);
}

// With the count at 4, the first step makes it 5 and sends readers to tree 1 while tree 0 changes;
// the second makes it 6 and sends them to tree 0. Editing before the step would change the copy in
// use.
void latch_tree_insert(struct bpf_prog_aux *aux)
{
	raw_write_seqcount_latch(&bpf_tree_seq);
	tree_insert(aux, 0);
	raw_write_seqcount_latch(&bpf_tree_seq);
	tree_insert(aux, 1);
}

void latch_tree_erase(struct bpf_prog_aux *aux)
{
	raw_write_seqcount_latch(&bpf_tree_seq);
	rb_erase(&aux->ksym_tnode[0], &bpf_tree[0]);
	raw_write_seqcount_latch(&bpf_tree_seq);
	rb_erase(&aux->ksym_tnode[1], &bpf_tree[1]);
}

struct bpf_prog *bpf_prog_kallsyms_find(unsigned long addr)
{
	struct bpf_prog *found;
	unsigned seq;
	do {
		seq = raw_read_seqcount(&bpf_tree_seq);
		int idx = (int)(seq & 1);
		// A pass that raced with a writer may have hit a stale node, so each retry starts with no
		// result.
		found = nullptr;
		struct rb_node *n = READ_ONCE(bpf_tree[idx].rb_node);
		while (n) {
			int c = bpf_ksym_tree_cmp(addr, n, idx);
			if (!c) {
				found = aux_of(n, idx)->prog;
				break;
			}
			n = READ_ONCE(c < 0 ? n->rb_left : n->rb_right);
		}
	} while (read_seqcount_retry(&bpf_tree_seq, seq));
	return found;
}

bool bpf_prog_kallsyms_candidate(const struct bpf_prog *fp)
{
	return fp->jited && !bpf_prog_was_classic(fp);
}

bool bpf_prog_ksym_node_is_linked(const struct bpf_prog_aux *aux)
{
	// A deleted entry keeps its next pointer for readers still on it, so list_empty alone would
	// call it linked; the poisoned prev tells. This makes a second delete do nothing.
	return !list_empty(&aux->ksym_lnode) && aux->ksym_lnode.prev != LIST_POISON2;
}
} // namespace

void bpf_get_prog_name(const struct bpf_prog *prog, char *sym)
{
	char *end = sym + KSYM_NAME_LEN;
	sym += snprintf(sym, KSYM_NAME_LEN, "bpf_prog_");
	for (int i = 0; i < BPF_TAG_SIZE; i++)
		sym += snprintf(sym, (size_t)(end - sym), "%02x", prog->tag[i]);
	// Names from type information come with the type-format objects; until then the
	// loader's name stands.
	if (prog->aux->name[0])
		snprintf(sym, (size_t)(end - sym), "_%s", prog->aux->name);
	else
		*sym = 0;
}

void bpf_prog_kallsyms_add(struct bpf_prog *fp)
{
	if (!bpf_prog_kallsyms_candidate(fp) || !capable(CAP_SYS_ADMIN))
		return;
	spin_lock_bh(&bpf_lock);
	// Tail insertion keeps the numbers of earlier entries unchanged as programs are added.
	list_add_tail_rcu(&fp->aux->ksym_lnode, &bpf_kallsyms);
	latch_tree_insert(fp->aux);
	spin_unlock_bh(&bpf_lock);
}

void bpf_prog_kallsyms_del(struct bpf_prog *fp)
{
	if (!bpf_prog_kallsyms_candidate(fp))
		return;
	spin_lock_bh(&bpf_lock);
	if (bpf_prog_ksym_node_is_linked(fp->aux)) {
		list_del_rcu(&fp->aux->ksym_lnode);
		latch_tree_erase(fp->aux);
	}
	spin_unlock_bh(&bpf_lock);
}

void bpf_prog_kallsyms_del_all(struct bpf_prog *fp)
{
	for (u32 i = 0; i < fp->aux->func_cnt; i++)
		bpf_prog_kallsyms_del(fp->aux->func[i]);
	bpf_prog_kallsyms_del(fp);
}

// On a hit sym is filled and returned; it must have KSYM_NAME_LEN bytes. size and off may be null,
// and off counts from the image header, not from the entry point.
const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char *sym)
{
	const char *ret = nullptr;
	if (!bpf_jit_kallsyms_enabled())
		return nullptr;
	rcu_read_lock();
	struct bpf_prog *prog = bpf_prog_kallsyms_find(addr);
	if (prog) {
		unsigned long symbol_start, symbol_end;
		bpf_get_prog_addr_region(prog, &symbol_start, &symbol_end);
		bpf_get_prog_name(prog, sym);
		ret = sym;
		if (size)
			*size = symbol_end - symbol_start;
		if (off)
			*off = addr - symbol_start;
	}
	rcu_read_unlock();
	return ret;
}

bool is_bpf_text_address(unsigned long addr)
{
	if (!bpf_jit_kallsyms_enabled())
		return false;
	rcu_read_lock();
	bool ret = bpf_prog_kallsyms_find(addr) != nullptr;
	rcu_read_unlock();
	return ret;
}

// symnum counts from 0 along the list; past the last entry, or with the symbols disabled, the
// answer is -ERANGE. The reported value is the entry point.
int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym)
{
	struct bpf_prog_aux *aux;
	unsigned int it = 0;
	int ret = -ERANGE;
	if (!bpf_jit_kallsyms_enabled())
		return ret;
	rcu_read_lock();
	list_for_each_entry_rcu(aux, &bpf_kallsyms, ksym_lnode) {
		if (it++ != symnum)
			continue;
		bpf_get_prog_name(aux->prog, sym);
		*value = (unsigned long)aux->prog->bpf_func;
		*type = 't';
		ret = 0;
		break;
	}
	rcu_read_unlock();
	return ret;
}
