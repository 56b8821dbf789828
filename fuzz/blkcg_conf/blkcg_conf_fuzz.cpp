// Texts written to a policy file of the I/O controller ("MAJ:MIN value"), as user space
// writes them, from a child cgroup: the input's first byte picks the device number's
// major (one of the two test disks' or another), its text follows after it. The first
// disk has the policy active and a partition, the second has not. Whatever the text, the
// answer is the text's length or -EINVAL, -ENODEV or -EOPNOTSUPP; a text refused before
// the device was found makes no group; once the cgroup is removed every group it had is
// gone, and nothing the input made is left allocated.
#include <optional>
#include <string>

#include "../../block/tests/blkcg_fixture.h"
#include "fuzz_kernel.h"

namespace {

using namespace blkcg_test;

cgroup_mount *mount;
block_test::memdisk *active, *plain;

bool has_group(block_test::memdisk *d)
{
	rcu_read_lock();
	bool ret = blkg_lookup(blkcg_of("c"), d->queue) != nullptr;
	rcu_read_unlock();
	return ret;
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
			text = std::to_string(active->disk->major);
			break;
		case 1:
			text = std::to_string(plain->disk->major);
			break;
		default:
			break;
		}
		text.append((const char *)data + 1, size - 1);
	}
	long r = mount->write("c/io.conf", text);
	FUZZ_CHECK_MSG(r == (long)text.size() || r == -EINVAL || r == -ENODEV || r == -EOPNOTSUPP || (text.empty() && r == 0),
		       "%ld", r);
	if (r == -ENODEV || r == -EOPNOTSUPP)
		FUZZ_CHECK(!has_group(active) && !has_group(plain));
	FUZZ_CHECK(!has_group(plain));
	flush_delayed_fput();
	FUZZ_CHECK(cg_rmdir("c") == 0);
	drain();
	// Only the root's group is left on either disk.
	FUZZ_CHECK(active->queue->blkg_list.next->next == &active->queue->blkg_list);
	if (watched)
		watch->check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	blkcg_test::run([] {
		FUZZ_CHECK(blkcg_policy_register(&conf_policy) == 0);
		block_test::memdisk_config c;
		c.name = "fuzzblk0";
		active = new block_test::memdisk(c);
		c.name = "fuzzblk1";
		plain = new block_test::memdisk(c);
		active->add_partition(1, 8, 64);
		FUZZ_CHECK(blkcg_activate_policy(active->queue, &conf_policy) == 0);
		mount = new cgroup_mount();
		FUZZ_CHECK(mount->write("cgroup.subtree_control", "+io") == 3);
		// What a first round leaves for good (caches, the id allocators' nodes) exists
		// before any input is watched.
		std::string first = std::string("\0", 1) + ":0 5";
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
	blkcg_test::run([&] { one_input(data, size); });
	return 0;
}
