// The core's /sys/kernel files on the host, through the show and store calls the sysfs
// core makes: their text, the flags a write sets and the writes they refuse.
#include "../../mm/tests/page_alloc_fixture.h"
#include "../../fs/sysfs/tests/sysfs_boot.h"

#include <string>

#include <ombri/gfp.h>
#include <ombri/kobject.h>
#include <ombri/profile.h>
#include <ombri/rcupdate.h>
#include <ombri/security.h>

extern "C" const struct attribute_group kernel_attr_group;
extern "C" int ksysfs_init(void);

namespace {

class Ksysfs : public page_alloc_test::slab_boot {
protected:
	char *page = nullptr;
	int saved_expedited = 0, saved_normal = 0;

	void SetUp() override
	{
		slab_boot::SetUp();
		ASSERT_EQ(sysfs_boot(), 0);
		page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
		saved_expedited = rcu_expedited;
		saved_normal = rcu_normal;
		ASSERT_EQ(ksysfs_init(), 0);
		ASSERT_NE(kernel_kobj, nullptr);
	}
	void TearDown() override
	{
		sysfs_remove_group(kernel_kobj, &kernel_attr_group);
		kobject_put(kernel_kobj);
		kernel_kobj = nullptr;
		rcu_expedited = saved_expedited;
		rcu_normal = saved_normal;
		free_page(reinterpret_cast<unsigned long>(page));
		slab_boot::TearDown();
	}

	struct attribute *attr(const char *name)
	{
		for (struct attribute **a = kernel_attr_group.attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return *a;
		ADD_FAILURE() << "no attribute " << name;
		return nullptr;
	}
	std::string show(const char *name)
	{
		ssize_t n = kernel_kobj->ktype->sysfs_ops->show(kernel_kobj, attr(name), page);
		return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
	}
	ssize_t store(const char *name, const char *text)
	{
		return kernel_kobj->ktype->sysfs_ops->store(kernel_kobj, attr(name), text, strlen(text));
	}
};

TEST_F(Ksysfs, FilesAndModes)
{
	struct file_case {
		const char *name;
		umode_t mode;
	};
	const file_case files[] = { { "fscaps", 0444 }, { "uevent_seqnum", 0444 }, { "profiling", 0644 },
				    { "rcu_expedited", 0644 }, { "rcu_normal", 0644 } };
	size_t n = 0;
	for (struct attribute **a = kernel_attr_group.attrs; *a; a++, n++) {
		ASSERT_LT(n, std::size(files));
		EXPECT_STREQ((*a)->name, files[n].name);
		EXPECT_EQ((*a)->mode, files[n].mode) << files[n].name;
	}
	EXPECT_EQ(n, std::size(files));
	// The directory holds the group: a second one clashes.
	EXPECT_EQ(sysfs_create_group(kernel_kobj, &kernel_attr_group), -EEXIST);
}

TEST_F(Ksysfs, ReadOnlyValues)
{
	uevent_seqnum = 18446744073709551615ULL;
	EXPECT_EQ(show("uevent_seqnum"), "18446744073709551615\n");
	uevent_seqnum = 0;
	EXPECT_EQ(show("uevent_seqnum"), "0\n");
	EXPECT_EQ(show("fscaps"), std::to_string(file_caps_enabled) + "\n");
}

TEST_F(Ksysfs, RcuFlagsTakeAnyBaseAndRefuseText)
{
	struct flag_case {
		const char *text;
		ssize_t result;
		const char *then;
	};
	const flag_case cases[] = {
		{ "1\n", 2, "1\n" }, { "0x10", 4, "16\n" }, { "010", 3, "8\n" }, { "-1", 2, "-1\n" },
		{ "abc", -EINVAL, "-1\n" }, { "", -EINVAL, "-1\n" }, { "2147483648", -EINVAL, "-1\n" },
		{ "0", 1, "0\n" },
	};
	for (const char *name : { "rcu_expedited", "rcu_normal" }) {
		for (const flag_case &c : cases) {
			EXPECT_EQ(store(name, c.text), c.result) << name << " " << c.text;
			EXPECT_EQ(show(name), c.then) << name << " " << c.text;
		}
	}
	rcu_expedited = 1;
	EXPECT_EQ(show("rcu_expedited"), "1\n");
	EXPECT_EQ(show("rcu_normal"), "0\n");
}

TEST_F(Ksysfs, ProfilingStaysOffAndRefusesToStart)
{
	EXPECT_EQ(show("profiling"), "0\n");
	// No kernel text is set in this test: a shift of 2 leaves no slot, and profiling
	// stays off (kernel/tests/profile_test.cpp starts it over a text range).
	EXPECT_EQ(store("profiling", "2"), -EINVAL);
	EXPECT_EQ(show("profiling"), "0\n");
	// Once on, a second start is refused before anything is parsed.
	prof_on = 1;
	EXPECT_EQ(store("profiling", "2"), -EEXIST);
	prof_on = 0;
}

} // namespace
