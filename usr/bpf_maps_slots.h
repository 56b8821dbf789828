/* The result slots of the bpf map program and the kernel suite that reads them. */
#ifndef USR_BPF_MAPS_SLOTS_H
#define USR_BPF_MAPS_SLOTS_H

enum {
	BM_DONE = 0,
	BM_HASH_FD = 1,		/* hash of 4 entries: 1 when a descriptor came back */
	BM_HASH_FILL = 2,	/* updates of keys 1 to 4: how many gave 0 */
	BM_HASH_FULL = 3,	/* a fifth key */
	BM_HASH_REPLACE = 4,	/* key 2 again */
	BM_HASH_VALUE = 5,	/* the value then read for key 2 */
	BM_HASH_NOEXIST = 6,	/* key 3 with BPF_NOEXIST */
	BM_HASH_EXIST = 7,	/* key 9 with BPF_EXIST */
	BM_HASH_FLAGS3 = 8,	/* flags 3 */
	BM_HASH_NEXT_ABSENT = 9, /* next key from 77: 1 when it is one of the keys */
	BM_HASH_WALK = 10,	/* keys the walk gave before -ENOENT */
	BM_HASH_DELETE = 11,	/* delete of key 4, then of key 4 again (as value * 100 + second) */
	BM_LRU_FD = 12,		/* LRU hash of 1 entry */
	BM_LRU_SECOND = 13,	/* update of a second key */
	BM_LRU_FIRST_GONE = 14, /* lookup of the first key */
	BM_PERCPU_FD = 15,	/* per-CPU hash of 12-byte values */
	BM_PERCPU_UPDATE = 16,	/* update from 64 bytes */
	BM_PERCPU_SAME = 17,	/* 1 when a lookup read the same 64 bytes */
	BM_TRIE_FD = 18,	/* trie of IPv4 prefixes */
	BM_TRIE_SLASH16 = 19,	/* value for 10.1.2.3 */
	BM_TRIE_SLASH8 = 20,	/* value for 10.2.0.0 */
	BM_TRIE_NONE = 21,	/* lookup of 11.0.0.0 */
	BM_QUEUE_FD = 22,	/* queue of 2 */
	BM_QUEUE_THIRD = 23,	/* a third push */
	BM_QUEUE_POPS = 24,	/* the pops after a push with BPF_EXIST: first * 10 + second */
	BM_QUEUE_EMPTY = 25,	/* a pop of the empty queue */
	BM_STACKMAP_12 = 26,	/* a stack-trace map of 12-byte values */
	BM_SLOTS
};

#endif
