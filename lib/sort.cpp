// In-place array sort: bottom-up heapsort over byte offsets. O(n log n) in every case and no
// memory; not stable.
#include <ombri/sort.h>

namespace {

// Built-in swaps; the loads go through memcpy because the base need not be aligned.
void swap_words_64(void *a, void *b, int size)
{
	for (int i = 0; i < size; i += 8) {
		u64 x, y;
		__builtin_memcpy(&x, (u8 *)a + i, 8);
		__builtin_memcpy(&y, (u8 *)b + i, 8);
		__builtin_memcpy((u8 *)a + i, &y, 8);
		__builtin_memcpy((u8 *)b + i, &x, 8);
	}
}

void swap_words_32(void *a, void *b, int size)
{
	for (int i = 0; i < size; i += 4) {
		u32 x, y;
		__builtin_memcpy(&x, (u8 *)a + i, 4);
		__builtin_memcpy(&y, (u8 *)b + i, 4);
		__builtin_memcpy((u8 *)a + i, &y, 4);
		__builtin_memcpy((u8 *)b + i, &x, 4);
	}
}

void swap_bytes(void *a, void *b, int size)
{
	for (int i = 0; i < size; i++) {
		u8 t = ((u8 *)a)[i];
		((u8 *)a)[i] = ((u8 *)b)[i];
		((u8 *)b)[i] = t;
	}
}

// Parent of the element at byte offset i, without a division by size: (i - size) / 2 rounded
// down to a multiple of size. Subtracting size once more when the bit at lsbit is set makes
// (i - size) an even multiple of size before halving.
inline size_t parent(size_t i, size_t lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

} // namespace

void sort_r(void *base_, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap_func, const void *priv)
{
	u8 *base = (u8 *)base_;
	size_t n = num * size, a = (num / 2) * size;
	const size_t lsbit = size & -size;

	if (!a)
		return;
	if (!swap_func)
		swap_func = size % 8 == 0 ? swap_words_64 : size % 4 == 0 ? swap_words_32 : swap_bytes;

	auto compare = [&](size_t x, size_t y) {
		if (cmp)
			return cmp(base + x, base + y, priv);
		return ((cmp_func_t)priv)(base + x, base + y);
	};

	for (;;) {
		size_t b, c, d;

		if (a) {
			a -= size; // still building the heap
		} else if (n -= size) {
			swap_func(base, base + n, (int)size); // move the largest to its place
		} else {
			break;
		}

		// Down to a leaf along the larger children, one comparison per level...
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = compare(c, d) >= 0 ? c : d;
		if (d == n)
			b = c;
		// ...back up to where the element at a belongs...
		while (b != a && compare(a, b) >= 0)
			b = parent(b, lsbit, size);
		// ...and rotate it into that place.
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			swap_func(base + b, base + c, (int)size);
		}
	}
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap_func)
{
	sort_r(base, num, size, nullptr, swap_func, (const void *)cmp);
}

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const u8 *p = (const u8 *)base;
	while (num > 0) {
		const u8 *pivot = p + (num >> 1) * size;
		int result = cmp(key, pivot);
		if (result == 0)
			return (void *)pivot;
		if (result > 0) {
			p = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}
