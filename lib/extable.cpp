// Sorting and searching exception tables of relative entries.
#include <ombri/extable.h>
#include <ombri/printk.h>

namespace {

// Moving an entry by d bytes changes its displacements by -d, so that it keeps naming the
// same instruction and fixup.
void swap_ex(struct exception_table_entry *a, struct exception_table_entry *b)
{
	long delta = (long)((char *)b - (char *)a);
	struct exception_table_entry tmp = *a;
	a->insn = (s32)(b->insn + delta);
	a->fixup = (s32)(b->fixup + delta);
	b->insn = (s32)(tmp.insn - delta);
	b->fixup = (s32)(tmp.fixup - delta);
}

bool insn_less(const struct exception_table_entry *a, const struct exception_table_entry *b)
{
	return ex_to_insn(a) < ex_to_insn(b);
}

void sift_down(struct exception_table_entry *base, size_t root, size_t n)
{
	for (;;) {
		size_t child = 2 * root + 1;
		if (child >= n)
			return;
		if (child + 1 < n && insn_less(&base[child], &base[child + 1]))
			child++;
		if (!insn_less(&base[root], &base[child]))
			return;
		swap_ex(&base[root], &base[child]);
		root = child;
	}
}

} // namespace

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	// Heap sort: in place, no recursion, bounded time on any input.
	size_t n = (size_t)(finish - start);
	for (size_t i = n / 2; i-- > 0;)
		sift_down(start, i, n);
	for (size_t end = n; end > 1; end--) {
		swap_ex(&start[0], &start[end - 1]);
		sift_down(start, 0, end - 1);
	}
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base, size_t num,
						   unsigned long value)
{
	size_t lo = 0, hi = num;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		unsigned long insn = ex_to_insn(&base[mid]);
		if (insn == value)
			return &base[mid];
		if (insn < value)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}
