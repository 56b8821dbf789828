#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include <ombri/sort.h>
#include <ombri/list.h>

namespace {

int cmp_int(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	return (x > y) - (x < y);
}

int host_cmp_int(const void *a, const void *b) { return cmp_int(a, b); }

// Records of awkward sizes: the key first, the rest must travel with it.
template <size_t N> struct rec {
	u8 bytes[N];
};
template <size_t N> int cmp_rec(const void *a, const void *b) { return (int)((const u8 *)a)[0] - ((const u8 *)b)[0]; }

template <size_t N> void check_records(std::mt19937 &rng)
{
	std::vector<rec<N>> v(1 + rng() % 60);
	for (auto &r : v) {
		r.bytes[0] = rng() % 256;
		for (size_t i = 1; i < N; i++)
			r.bytes[i] = r.bytes[0] ^ (u8)i;
	}
	sort(v.data(), v.size(), N, cmp_rec<N>, nullptr);
	for (size_t i = 0; i < v.size(); i++) {
		if (i)
			EXPECT_LE(v[i - 1].bytes[0], v[i].bytes[0]) << "size " << N;
		for (size_t j = 1; j < N; j++)
			ASSERT_EQ(v[i].bytes[j], v[i].bytes[0] ^ (u8)j) << "size " << N << " record torn";
	}
}

TEST(Sort, AgreesWithHostQsort)
{
	std::mt19937 rng(125);
	for (int round = 0; round < 300; round++) {
		std::vector<int> v(1 + rng() % 200);
		for (int &x : v)
			x = (int)(rng() % 50) - 25;
		std::vector<int> want = v;
		::qsort(want.data(), want.size(), sizeof(int), host_cmp_int);
		sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
		ASSERT_EQ(v, want);
	}
}

TEST(Sort, MovesWholeRecordsOfEverySwapWidth)
{
	std::mt19937 rng(3);
	for (int round = 0; round < 20; round++) {
		check_records<1>(rng);
		check_records<6>(rng);
		check_records<12>(rng);
		check_records<16>(rng);
		check_records<24>(rng);
	}
}

int calls;
int counting_cmp(const void *a, const void *b)
{
	calls++;
	return cmp_int(a, b);
}

TEST(Sort, TrivialInputsCompareNothing)
{
	int v[2] = { 2, 1 };
	calls = 0;
	sort(v, 0, sizeof(int), counting_cmp, nullptr);
	sort(v, 1, sizeof(int), counting_cmp, nullptr);
	sort(v, 2, 0, counting_cmp, nullptr);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(bsearch(&v[0], v, 0, sizeof(int), counting_cmp), nullptr);
	EXPECT_EQ(calls, 0);
}

int cmp_r_desc(const void *a, const void *b, const void *priv)
{
	EXPECT_EQ(*(const int *)priv, 42);
	return cmp_int(b, a);
}

void swap_counting(void *a, void *b, int size)
{
	int t = *(int *)a;
	*(int *)a = *(int *)b;
	*(int *)b = t;
	calls++;
}

TEST(Sort, ThreeArgumentCompareAndCallerSwap)
{
	int v[] = { 3, 9, 1, 7, 5 };
	int priv = 42;
	calls = 0;
	sort_r(v, 5, sizeof(int), cmp_r_desc, swap_counting, &priv);
	EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{9, 7, 5, 3, 1}));
	EXPECT_GT(calls, 0);
}

TEST(Bsearch, FindsEachElementAndMissesTheRest)
{
	std::vector<int> v;
	for (int i = 0; i < 37; i++)
		v.push_back(2 * i);
	for (int key = -1; key < 80; key++) {
		int *p = (int *)bsearch(&key, v.data(), v.size(), sizeof(int), cmp_int);
		if (key >= 0 && key < 74 && key % 2 == 0)
			ASSERT_TRUE(p && *p == key) << key;
		else
			ASSERT_EQ(p, nullptr) << key;
	}
}

struct item {
	int key;
	int seq;
	struct list_head node;
};

int self_calls;
int cmp_items(void *priv, struct list_head *a, struct list_head *b)
{
	if (a == b) {
		self_calls++;
		return 0;
	}
	return container_of(a, item, node)->key - container_of(b, item, node)->key;
}

TEST(ListSort, SortsStablyAndRelinksBothWays)
{
	std::mt19937 rng(9);
	for (int n : {0, 1, 2, 3, 7, 64, 257, 1000}) {
		std::vector<item> items(n);
		LIST_HEAD(head);
		for (int i = 0; i < n; i++) {
			items[i].key = rng() % 10;
			items[i].seq = i;
			list_add_tail(&items[i].node, &head);
		}
		list_sort(nullptr, &head, cmp_items);
		int count = 0;
		struct item *prev = nullptr, *it;
		list_for_each_entry(it, &head, node) {
			if (prev) {
				ASSERT_LE(prev->key, it->key);
				if (prev->key == it->key)
					ASSERT_LT(prev->seq, it->seq) << "equal keys keep their order";
			}
			ASSERT_EQ(it->node.prev, prev ? &prev->node : &head);
			prev = it;
			count++;
		}
		EXPECT_EQ(count, n);
		EXPECT_EQ(head.prev, n ? &prev->node : &head);
	}
}

TEST(ListSort, LongTailGivesTheCallerAChanceToReschedule)
{
	// 700 elements already in order: the final merge carries a long tail over.
	std::vector<item> items(700);
	LIST_HEAD(head);
	for (int i = 0; i < 700; i++) {
		items[i].key = i;
		list_add_tail(&items[i].node, &head);
	}
	self_calls = 0;
	list_sort(nullptr, &head, cmp_items);
	EXPECT_GT(self_calls, 0);
}

} // namespace
