// Device names from outside: user space names devices on creation and rename, and patterns
// with "%d" come with them. The input is a list of operations on a namespace of 40 devices
// of the test driver: the first byte of each picks the device and whether the text is
// validated for it (as creation does) or given as its new name, the next byte the text's
// length, then the text itself. After each operation every device has a valid name unique
// in the namespace, and both hash tables find every device.
#include <cstring>
#include <string>
#include <set>

#include "../../net/core/tests/dev_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>

namespace {

constexpr int kDevices = 40;
struct net_device *devs[kDevices];
dev_test::script scripts[kDevices];

void check_tables()
{
	std::set<std::string> names;
	rcu_read_lock();
	for (auto *dev : devs) {
		FUZZ_CHECK_MSG(dev_valid_name(dev->name), "invalid name \"%.16s\"", dev->name);
		FUZZ_CHECK_MSG(names.insert(dev->name).second, "two devices named \"%s\"", dev->name);
		FUZZ_CHECK_MSG(dev_get_by_name_rcu(&init_net, dev->name) == dev, "\"%s\" not found by name", dev->name);
		FUZZ_CHECK(dev_get_by_index_rcu(&init_net, dev->ifindex) == dev);
	}
	rcu_read_unlock();
}

void one_input(const uint8_t *data, size_t size)
{
	rtnl_lock();
	while (size >= 2) {
		struct net_device *dev = devs[data[0] % kDevices];
		bool rename = data[0] & 0x80;
		size_t len = data[1] < size - 2 ? data[1] : size - 2;
		// The text in a buffer of its own bytes and a NUL: the name functions read strings.
		std::string text((const char *)data + 2, len);
		text = text.substr(0, strnlen(text.c_str(), len));
		data += 2 + len;
		size -= 2 + len;
		char before[IFNAMSIZ];
		memcpy(before, dev->name, IFNAMSIZ);
		int err;
		if (rename) {
			err = dev_change_name(dev, text.c_str());
		} else {
			// What creation does with a name it is given: the record is not yet listed.
			struct net_device probe = {};
			err = dev_get_valid_name(&init_net, &probe, text.c_str());
			if (!err)
				FUZZ_CHECK(dev_valid_name(probe.name) && !__dev_get_by_name(&init_net, probe.name));
		}
		FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -EEXIST || err == -ENFILE || err == -ENOMEM,
			       "error %d", err);
		if (err && rename)
			FUZZ_CHECK(!memcmp(before, dev->name, IFNAMSIZ));
		check_tables();
	}
	rtnl_unlock();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	net_test::machine_up();
	vfs_test::run_in_task([] {
		for (int i = 0; i < kDevices; i++)
			devs[i] = dev_test::registered(("f" + std::to_string(i)).c_str(), &scripts[i]);
		check_tables();
	});
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 512)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
