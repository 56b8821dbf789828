// The core's /sys/kernel files in the image: the notes file hands out the image's note
// section, whose build ID the suite prints for the runner's check against the ELF file,
// and the RCU flag refuses text, both read and written through a sysfs mount.
#include "../../fs/tests/kernel_mount.h"

#include <ombri/ktest.h>
#include <ombri/kobject.h>
#include <ombri/rcupdate.h>
#include <ombri/gfp.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

extern "C" const char __start_notes[], __stop_notes[];
extern "C" struct bin_attribute ksysfs_notes_attr;

namespace {

// An ELF note: name and description sizes, type, then the name and description, each
// padded to four bytes.
struct note_header {
	u32 namesz;
	u32 descsz;
	u32 type;
};
constexpr u32 NT_GNU_BUILD_ID = 3;

size_t pad4(size_t n)
{
	return (n + 3) & ~(size_t)3;
}

void notes_read_back_the_section_with_the_build_id(struct ktest *t)
{
	size_t size = (size_t)(__stop_notes - __start_notes);
	KTEST_EXPECT(t, kernel_kobj != NULL);
	KTEST_EXPECT_EQ(t, ksysfs_notes_attr.size, size);
	KTEST_EXPECT(t, size >= sizeof(struct note_header) && size % 4 == 0);

	// Read through a mount in 10-byte pieces, so that reads start inside the notes.
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != NULL);
	char *copy = static_cast<char *>(kzalloc(size + 1, GFP_KERNEL));
	KTEST_EXPECT(t, copy != NULL);
	if (!copy || !sys.mnt) {
		kfree(copy);
		return;
	}
	KTEST_EXPECT_EQ(t, sys.read("kernel/notes", copy, size + 1, 10), (long)size);
	KTEST_EXPECT(t, !memcmp(copy, __start_notes, size));

	bool found = false;
	for (size_t off = 0; off + sizeof(struct note_header) <= size;) {
		struct note_header h;
		memcpy(&h, copy + off, sizeof(h));
		const char *name = copy + off + sizeof(h);
		const u8 *desc = reinterpret_cast<const u8 *>(name + pad4(h.namesz));
		if (h.type == NT_GNU_BUILD_ID && h.namesz == 4 && !memcmp(name, "GNU", 4) && h.descsz == 20) {
			char hex[41];
			for (int i = 0; i < 20; i++)
				snprintf(hex + 2 * i, 3, "%02x", desc[i]);
			pr_info("ksysfs: build ID %s\n", hex);
			found = true;
		}
		off += sizeof(h) + pad4(h.namesz) + pad4(h.descsz);
	}
	KTEST_EXPECT(t, found);
	kfree(copy);
}

void rcu_expedited_refuses_text(struct ktest *t)
{
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != NULL);
	if (!sys.mnt)
		return;
	int before = READ_ONCE(rcu_expedited);
	KTEST_EXPECT_EQ(t, sys.write("kernel/rcu_expedited", "abc", 3), -EINVAL);
	KTEST_EXPECT_EQ(t, READ_ONCE(rcu_expedited), before);
	char buf[8];
	KTEST_EXPECT_EQ(t, sys.read("kernel/rcu_expedited", buf, sizeof(buf)), 2);
	KTEST_EXPECT(t, buf[0] == '0' + before && buf[1] == '\n');
}

const struct ktest_case ksysfs_cases[] = {
	KTEST_CASE(notes_read_back_the_section_with_the_build_id),
	KTEST_CASE(rcu_expedited_refuses_text),
	{},
};

} // namespace

KTEST_SUITE(ksysfs, ksysfs_cases);
