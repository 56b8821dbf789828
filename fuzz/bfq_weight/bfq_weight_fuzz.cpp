// Texts written to a child cgroup's "io.bfq.weight", as user space writes them: the
// input's first byte picks whether the bfq disk's "MAJ:MIN" (or a missing disk's) comes
// first, its text follows. Whatever the text, the answer is the text's length or -EINVAL,
// -ERANGE or -ENODEV; the cgroup's weight stays within 1..1000 and a per-device weight
// within 0..1000; once the cgroup is removed its group is gone, and nothing the input
// made is left allocated.
#include <optional>
#include <string>

#include "../../block/tests/blkcg_fixture.h"
#include "../../block/tests/elevator_fixture.h"
#include "../../block/bfq-iosched.h"
#include "fuzz_kernel.h"

namespace {

using namespace blkcg_test;

cgroup_mount *mount;
elv_test::mqdisk *disk;

struct bfq_group *child_group()
{
	rcu_read_lock();
	struct blkcg_gq *blkg = blkg_lookup(blkcg_of("c"), disk->queue);
	rcu_read_unlock();
	return blkg ? blkg_to_bfqg(blkg) : nullptr;
}

void one_input(const uint8_t *data, size_t size, bool watched = true)
{
	std::optional<fuzz::heap_watch> watch;
	if (watched)
		watch.emplace();
	FUZZ_CHECK(cg_mkdir("c") == 0);
	std::string text;
	if (size) {
		switch (data[0] % 3) {
		case 0:
			text = std::to_string(disk->disk->major) + ":" + std::to_string(disk->disk->first_minor);
			break;
		case 1:
			text = "4095:1048575";
			break;
		default:
			break;
		}
		text.append((const char *)data + 1, size - 1);
	}
	long r = mount->write("c/io.bfq.weight", text);
	FUZZ_CHECK_MSG(r == (long)text.size() || r == -EINVAL || r == -ERANGE || r == -ENODEV || (text.empty() && r == 0),
		       "%ld", r);
	struct blkcg_policy_data *cpd = blkcg_to_cpd(blkcg_of("c"), &blkcg_policy_bfq);
	unsigned weight = container_of(cpd, struct bfq_group_data, pd)->weight;
	FUZZ_CHECK_MSG(weight >= 1 && weight <= 1000, "%u", weight);
	if (struct bfq_group *g = child_group()) {
		FUZZ_CHECK_MSG(g->entity.dev_weight >= 0 && g->entity.dev_weight <= 1000, "%d", g->entity.dev_weight);
		FUZZ_CHECK_MSG(g->entity.new_weight >= 1 && g->entity.new_weight <= 1000, "%d", g->entity.new_weight);
	}
	flush_delayed_fput();
	FUZZ_CHECK(cg_rmdir("c") == 0);
	drain();
	// Only the root's group is left on the disk.
	FUZZ_CHECK(disk->queue->blkg_list.next->next == &disk->queue->blkg_list);
	if (watched)
		watch->check();
}

void bfq_run(std::function<void()> fn)
{
	elv_test::elv_run([fn = std::move(fn)] {
		cgroup_test::movable();
		fn();
	});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	blkcg_test::boot();
	bfq_run([] {
		FUZZ_CHECK(bfq_init() == 0);
		disk = new elv_test::mqdisk({.name = "fuzzbfq0", .queue_depth = 64, .atomic_usage = true});
		sysfs_mount s;
		FUZZ_CHECK(s.write(&disk->queue->kobj, "scheduler", "bfq") == 3);
		mount = new cgroup_mount();
		FUZZ_CHECK(mount->write("cgroup.subtree_control", "+io") == 3);
		// What a first round leaves for good (caches, the id allocators' nodes) exists
		// before any input is watched.
		std::string first = std::string("\0", 1) + " 300";
		one_input((const uint8_t *)first.data(), first.size(), false);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 64)
		return -1;
	bfq_run([&] { one_input(data, size); });
	return 0;
}
