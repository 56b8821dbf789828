// Text written to an object's "uevent" file, as user space writes it (count bytes, not
// necessarily terminated). A request that is accepted sends exactly one event, whose payload
// is the header, the three fixed variables, SYNTH_UUID, SYNTH_ARG_ variables made of letters
// and digits only, and SEQNUM last; a refused one sends nothing and says why. Nothing leaks.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kobject_uevent.h>
#include <ombri/kernfs.h>
#include <ombri/radix-tree.h>
#include <ombri/sysfs.h>
#include <ombri/slab.h>

namespace {

std::vector<std::string> sent;
void tap(const char *payload, size_t len)
{
	sent.emplace_back(payload, len);
}

const char *subsystem(struct kset *, struct kobject *)
{
	return "fuzz";
}
const struct kset_uevent_ops ops = { .filter = NULL, .name = subsystem, .uevent = NULL };

void release(struct kobject *kobj)
{
	kfree(kobj);
}
const struct kobj_type type = { .release = release, .sysfs_ops = &kobj_sysfs_ops };

struct kobject *foo;

bool alnum_only(const std::string &s)
{
	for (char c : s)
		if (!isalnum((unsigned char)c))
			return false;
	return !s.empty();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	// Objects are added to the sysfs tree, so the tree must be there (its node numbers come
	// from an IDR over the radix tree).
	radix_tree_init();
	kernfs_init();
	FUZZ_CHECK(sysfs_init() == 0);
	struct kset *devices = kset_create_and_add("devices", &ops, NULL);
	foo = static_cast<struct kobject *>(kzalloc(sizeof(*foo), GFP_KERNEL));
	kobject_init(foo, &type);
	foo->kset = devices;
	FUZZ_CHECK(devices && kobject_add(foo, NULL, "foo") == 0);
	uevent_payload_tap = tap;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return -1;
	// Exactly the bytes written, in a buffer of that size, as the store operation gets them.
	char *buf = static_cast<char *>(malloc(size ? size : 1));
	memcpy(buf, data, size);
	sent.clear();
	u64 seq_before = uevent_seqnum;

	int r;
	{
		fuzz::heap_watch watch;
		r = kobject_synth_uevent(foo, buf, size);
		watch.check();
	}
	free(buf);

	if (r) {
		FUZZ_CHECK_MSG(r == -EINVAL || r == -ENOMEM, "error %d", r);
		FUZZ_CHECK(sent.empty());
		return 0;
	}
	FUZZ_CHECK(sent.size() == 1);
	FUZZ_CHECK(uevent_seqnum == seq_before + 1);
	std::vector<std::string> parts;
	const std::string &p = sent[0];
	FUZZ_CHECK(!p.empty() && p.back() == '\0');
	for (size_t at = 0; at < p.size();) {
		size_t end = p.find('\0', at);
		parts.push_back(p.substr(at, end - at));
		at = end + 1;
	}
	FUZZ_CHECK(parts.size() >= 6);
	std::string action = parts[1].substr(strlen("ACTION="));
	FUZZ_CHECK(parts[0] == action + "@/devices/foo");
	FUZZ_CHECK(parts[2] == "DEVPATH=/devices/foo");
	FUZZ_CHECK(parts[3] == "SUBSYSTEM=fuzz");
	FUZZ_CHECK(parts[4] == "SYNTH_UUID=0" || parts[4].size() == strlen("SYNTH_UUID=") + 36);
	for (size_t i = 5; i + 1 < parts.size(); i++) {
		const std::string &v = parts[i];
		FUZZ_CHECK(v.rfind("SYNTH_ARG_", 0) == 0);
		size_t eq = v.find('=');
		FUZZ_CHECK(eq != std::string::npos);
		FUZZ_CHECK(alnum_only(v.substr(10, eq - 10)) && alnum_only(v.substr(eq + 1)));
	}
	FUZZ_CHECK(parts.back() == "SEQNUM=" + std::to_string(uevent_seqnum));
	return 0;
}
