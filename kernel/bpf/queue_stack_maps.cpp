// Queue and stack maps: bounded buffers of fixed-size values without keys, one ring of
// max_entries + 1 slots (one stays empty, so that head == tail means empty).
#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <uapi/ombri/capability.h>

// Values are copied in and out of one array under a per-map lock that also keeps interrupts off. A
// push writes at head and moves it on; a queue reads at tail, while a stack reads the slot just
// behind head. The two map types therefore share creation, push and teardown and differ only in
// their pop and peek functions. Both indices wrap to 0 at size, and are read and changed with the
// lock held. Calls that need a key are answered with a null pointer or -EINVAL.
struct queue_stack_map {
	struct bpf_map map;
	raw_spinlock_t lock;
	// The next slot to write; tail is the slot of the oldest value.
	u32 head;
	u32 tail;
	// The slot count, one more than max_entries: a map for 3 values has 4 slots.
	u32 size;
	char elements[0] __aligned(8);
};

namespace {

constexpr u32 kValueSizeMax = 4194304;
constexpr u32 kCreateFlagMask = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

struct queue_stack_map *to_qs(struct bpf_map *map) { return container_of(map, struct queue_stack_map, map); }

bool qs_is_empty(const struct queue_stack_map *qs) { return qs->head == qs->tail; }

// With size 4, tail 0 and head 3, head + 1 wraps to 0 and meets tail: three values are stored and
// the ring is full. Callers hold the lock.
bool qs_is_full(const struct queue_stack_map *qs)
{
	u32 head = qs->head + 1;
	if (unlikely(head >= qs->size))
		head = 0;
	return head == qs->tail;
}

int queue_stack_map_alloc_check(union bpf_attr *attr)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// There are no keys, so a key size other than 0 is refused.
	if (attr->max_entries == 0 || attr->key_size != 0 || attr->value_size == 0 ||
	    (attr->map_flags & ~kCreateFlagMask) || !bpf_map_flags_access_ok(attr->map_flags))
		return -EINVAL;
	if (attr->value_size > kValueSizeMax)
		return -E2BIG;
	return 0;
}

struct bpf_map *queue_stack_map_alloc(union bpf_attr *attr)
{
	// Widened before the addition and the multiplication, so that neither wraps at 32 bits.
	u64 size = (u64)attr->max_entries + 1;
	u64 queue_size = sizeof(struct queue_stack_map) + size * attr->value_size;
	struct bpf_map_memory mem;
	int err = bpf_map_charge_init(&mem, queue_size);
	if (err)
		return (struct bpf_map *)ERR_PTR(err);
	auto *qs = (struct queue_stack_map *)bpf_map_area_alloc(queue_size, bpf_map_attr_numa_node(attr));
	if (!qs) {
		bpf_map_charge_finish(&mem);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	bpf_map_init_from_attr(&qs->map, attr);
	// From here the map carries the charge; until then a failure has to give it back through mem.
	bpf_map_charge_move(&qs->map.memory, &mem);
	raw_spin_lock_init(&qs->lock);
	// head and tail are not set here: the empty start relies on the area coming zeroed.
	qs->size = (u32)size;
	return &qs->map;
}

void queue_stack_map_free(struct bpf_map *map)
{
	// Programs that started before the last reference went may still be pushing.
	synchronize_rcu();
	bpf_map_area_free(to_qs(map));
}

// Holds the lock for a scope, so that each return path releases it and restores the saved
// interrupt state.
struct qs_guard {
	struct queue_stack_map *qs;
	unsigned long flags;
	explicit qs_guard(struct queue_stack_map *q) : qs(q) { raw_spin_lock_irqsave(&qs->lock, flags); }
	~qs_guard() { raw_spin_unlock_irqrestore(&qs->lock, flags); }
	qs_guard(const qs_guard &) = delete;
	qs_guard &operator=(const qs_guard &) = delete;
};

// The product needs 64 bits: index 2000 with 4194304-byte values lies past 2^32.
char *slot(struct queue_stack_map *qs, u32 index) { return qs->elements + (u64)index * qs->map.value_size; }

int queue_map_get(struct bpf_map *map, void *value, bool del)
{
	struct queue_stack_map *qs = to_qs(map);
	qs_guard g(qs);
	if (qs_is_empty(qs)) {
		// The caller's buffer is filled even on failure, so it holds no stale bytes.
		memset(value, 0, map->value_size);
		return -ENOENT;
	}
	memcpy(value, slot(qs, qs->tail), map->value_size);
	// A peek has del false, and the short circuit then leaves tail alone.
	if (del && unlikely(++qs->tail >= qs->size))
		qs->tail = 0;
	return 0;
}

int stack_map_get(struct bpf_map *map, void *value, bool del)
{
	struct queue_stack_map *qs = to_qs(map);
	qs_guard g(qs);
	if (qs_is_empty(qs)) {
		memset(value, 0, map->value_size);
		return -ENOENT;
	}
	// At head 0 the subtraction wraps to the largest u32, so the check below picks the last slot.
	u32 index = qs->head - 1;
	if (unlikely(index >= qs->size))
		index = qs->size - 1;
	memcpy(value, slot(qs, index), map->value_size);
	// Stepping head back is the whole removal; the next push overwrites the slot.
	if (del)
		qs->head = index;
	return 0;
}

int queue_map_peek_elem(struct bpf_map *map, void *value) { return queue_map_get(map, value, false); }
int queue_map_pop_elem(struct bpf_map *map, void *value) { return queue_map_get(map, value, true); }
int stack_map_peek_elem(struct bpf_map *map, void *value) { return stack_map_get(map, value, false); }
int stack_map_pop_elem(struct bpf_map *map, void *value) { return stack_map_get(map, value, true); }

int queue_stack_map_push_elem(struct bpf_map *map, void *value, u64 flags)
{
	struct queue_stack_map *qs = to_qs(map);
	bool replace = flags & BPF_EXIST;
	// Leaves only 0 and BPF_EXIST; the latter lets a push into a full map drop a value.
	if (flags & BPF_NOEXIST || flags > BPF_EXIST)
		return -EINVAL;
	qs_guard g(qs);
	if (unlikely(qs_is_full(qs))) {
		if (!replace)
			return -E2BIG;
		// The oldest element makes room.
		if (unlikely(++qs->tail >= qs->size))
			qs->tail = 0;
	}
	// A slot is free here: either the map was not full or tail has just moved on.
	memcpy(slot(qs, qs->head), value, map->value_size);
	if (unlikely(++qs->head >= qs->size))
		qs->head = 0;
	return 0;
}

void *queue_stack_map_lookup_elem(struct bpf_map *, void *) { return nullptr; }

int queue_stack_map_update_elem(struct bpf_map *, void *, void *, u64) { return -EINVAL; }

int queue_stack_map_delete_elem(struct bpf_map *, void *) { return -EINVAL; }

int queue_stack_map_get_next_key(struct bpf_map *, void *, void *) { return -EINVAL; }

} // namespace

const struct bpf_map_ops queue_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = queue_map_pop_elem,
	.map_peek_elem = queue_map_peek_elem,
};

// Same as the queue's table but for pop and peek, which take the newest value instead of the
// oldest.
const struct bpf_map_ops stack_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = stack_map_pop_elem,
	.map_peek_elem = stack_map_peek_elem,
};
