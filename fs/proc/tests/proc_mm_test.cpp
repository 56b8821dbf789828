// The memory files of a process directory over a real address space on the host: maps,
// smaps, smaps_rollup, pagemap and clear_refs describe and age the areas mapped; mem,
// cmdline, environ and auxv reach the process's memory through its pages.
#include "proc_fixture.h"
#include "../../../mm/tests/tmpfs_fixture.h"

#include <cstring>

#include <ombri/fs.h>

using namespace proc_test;
using tmpfs_test::kPg;
using tmpfs_test::map_anon;
using tmpfs_test::user_read;
using tmpfs_test::user_write;

namespace {

constexpr unsigned long kData = 0x20000000UL;
constexpr unsigned long kStack = 0x30000000UL;
constexpr unsigned long kArgs = 0x40000000UL;

// Runs fn as a process with an address space of its own, proc mounted.
template <typename Fn> void as_process(Fn fn)
{
	run_in_task([&] {
		tmpfs_test::tmpfs_up();
		tmpfs_test::with_address_space([&](struct mm_struct *mm) {
			// As exec leaves an ordinary program: its files belong to its user.
			set_dumpable(mm, SUID_DUMP_USER);
			proc_mount m;
			fn(m, mm);
		});
	});
}

// The value of one "Label:   N kB" line of a record.
std::string line_of(const std::string &text, const std::string &label)
{
	size_t at = text.find("\n" + label);
	if (at == std::string::npos)
		return "missing " + label;
	size_t end = text.find('\n', at + 1);
	return text.substr(at + 1, end - at - 1);
}

std::vector<u64> pagemap(proc_mount &m, unsigned long addr, size_t n, ssize_t *err = nullptr, loff_t skew = 0,
			 size_t bytes = 0)
{
	std::vector<u64> out(n + 2);
	struct file *f = m.open("self/pagemap", O_RDONLY);
	EXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return {};
	loff_t pos = (loff_t)(addr / kPg * 8) + skew;
	ssize_t got = kernel_read(f, out.data(), bytes ? bytes : n * 8, &pos);
	fput(f);
	if (err)
		*err = got;
	out.resize(got > 0 ? (size_t)got / 8 : 0);
	return out;
}

TEST(ProcMemory, MapsSmapsAndRollupDescribeTheAreas)
{
	as_process([](proc_mount &m, struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kData, 4 * kPg), (long)kData);
		ASSERT_EQ(map_anon(kStack, kPg, MAP_PRIVATE, PROT_READ), (long)kStack);
		ASSERT_TRUE(user_write(kData, "x"));
		ASSERT_TRUE(user_write(kData + 2 * kPg, "y"));
		mm->start_stack = kStack + 0x800;
		// The 40 columns of an anonymous prefix, padded to 72, and a blank before the name.
		std::string pad(73 - 40, ' ');
		EXPECT_EQ(m.read("self/maps"), "20000000-20004000 rw-p 00000000 00:00 0 \n"
					       "30000000-30001000 r--p 00000000 00:00 0 " + pad + "[stack]\n");
		// Read in small pieces, the listing resumes after the last area it gave.
		EXPECT_EQ(m.read("self/maps", 50), m.read("self/maps"));

		std::string smaps = m.read("self/smaps");
		std::string first = smaps.substr(0, smaps.find("30000000-"));
		EXPECT_EQ(line_of(first, "Size:"), "Size:                 16 kB");
		EXPECT_EQ(line_of(first, "KernelPageSize:"), "KernelPageSize:        4 kB");
		EXPECT_EQ(line_of(first, "Rss:"), "Rss:                   8 kB");
		EXPECT_EQ(line_of(first, "Pss:"), "Pss:                   8 kB");
		EXPECT_EQ(line_of(first, "Private_Dirty:"), "Private_Dirty:         8 kB");
		EXPECT_EQ(line_of(first, "Anonymous:"), "Anonymous:             8 kB");
		EXPECT_EQ(line_of(first, "FilePmdMapped:"), "FilePmdMapped:        0 kB");
		EXPECT_EQ(line_of(first, "Private_Hugetlb:"), "Private_Hugetlb:       0 kB");
		EXPECT_EQ(line_of(first, "THPeligible:"), "THPeligible:\t\t0");
		EXPECT_EQ(line_of(first, "VmFlags:").rfind("VmFlags: rd wr mr mw me ", 0), 0u) << first;
		EXPECT_EQ(line_of(smaps, "Pss_Anon:"), "missing Pss_Anon:");

		std::string rollup = m.read("self/smaps_rollup");
		EXPECT_EQ(rollup.substr(0, rollup.find('\n') + 1),
			  "20000000-30001000 ---p 00000000 00:00 0 " + pad + "[rollup]\n");
		EXPECT_EQ(line_of(rollup, "Rss:"), "Rss:                   8 kB");
		EXPECT_EQ(line_of(rollup, "Pss_Anon:"), "Pss_Anon:              8 kB");
	});
}

TEST(ProcMemory, SmapsRollupOfAnEmptyAddressSpace)
{
	as_process([](proc_mount &m, struct mm_struct *) {
		std::string rollup = m.read("self/smaps_rollup");
		EXPECT_EQ(rollup.substr(0, rollup.find('\n') + 1),
			  "00000000-00000000 ---p 00000000 00:00 0 " + std::string(73 - 40, ' ') + "[rollup]\n");
		EXPECT_EQ(line_of(rollup, "Rss:"), "Rss:                   0 kB");
		EXPECT_EQ(m.read("self/maps"), "");
	});
}

TEST(ProcMemory, PagemapEntriesAndTheirAlignment)
{
	as_process([](proc_mount &m, struct mm_struct *) {
		ASSERT_EQ(map_anon(kData, 4 * kPg), (long)kData);
		ASSERT_TRUE(user_write(kData, "x"));
		ASSERT_TRUE(user_write(kData + 2 * kPg, "y"));
		constexpr u64 present = 1ULL << 63, exclusive = 1ULL << 56, frame = (1ULL << 55) - 1;
		std::vector<u64> e = pagemap(m, kData - kPg, 6);
		ASSERT_EQ(e.size(), 6u);
		// Outside any area, and the pages never touched: zero.
		EXPECT_EQ(e[0], 0u);
		EXPECT_EQ(e[2], 0u);
		EXPECT_EQ(e[4], 0u);
		EXPECT_EQ(e[5], 0u);
		EXPECT_EQ(e[1] & ~frame, present | exclusive);
		EXPECT_NE(e[1] & frame, 0u);
		EXPECT_NE(e[3] & frame, e[1] & frame);
		{
			as_user user(1000);
			std::vector<u64> u = pagemap(m, kData, 3);
			ASSERT_EQ(u.size(), 3u);
			EXPECT_EQ(u[0], present | exclusive);
			EXPECT_EQ(u[2], present | exclusive);
		}
		// Position and count must be whole entries: one case each side.
		struct {
			loff_t skew;
			size_t bytes;
			ssize_t want;
		} cases[] = {{4, 8, -EINVAL}, {8, 8, 8}, {0, 12, -EINVAL}, {0, 16, 16}};
		for (auto &c : cases) {
			ssize_t got;
			pagemap(m, kData, 4, &got, c.skew, c.bytes);
			EXPECT_EQ(got, c.want) << c.skew << " " << c.bytes;
		}
	});
}

TEST(ProcMemory, ClearRefsAgesPagesAndResetsThePeak)
{
	as_process([](proc_mount &m, struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kData, 2 * kPg), (long)kData);
		ASSERT_TRUE(user_write(kData, "x"));
		ASSERT_TRUE(user_write(kData + kPg, "x"));
		EXPECT_EQ(line_of(m.read("self/smaps"), "Referenced:"), "Referenced:            8 kB");
		for (const char *bad : {"0", "6", "x"})
			EXPECT_EQ(m.write("self/clear_refs", bad), -EINVAL) << bad;
		EXPECT_EQ(m.write("self/clear_refs", " 1\n"), 3);
		EXPECT_EQ(line_of(m.read("self/smaps"), "Referenced:"), "Referenced:            0 kB");
		mm->hiwater_rss = 100;
		EXPECT_EQ(m.write("self/clear_refs", "5"), 1);
		EXPECT_EQ(mm->hiwater_rss, 2u);
	});
}

TEST(ProcMemory, MemCmdlineEnvironAndAuxvReadTheProcess)
{
	as_process([](proc_mount &m, struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kArgs, kPg), (long)kArgs);
		const std::string args("a\0bb\0", 5), env("X=1\0Y=2\0", 8);
		ASSERT_TRUE(user_write(kArgs, args + env));
		mm->arg_start = kArgs;
		mm->arg_end = mm->env_start = kArgs + 5;
		mm->env_end = kArgs + 13;
		EXPECT_EQ(m.read("self/cmdline"), args);
		EXPECT_EQ(m.read("self/cmdline", 1), args);
		EXPECT_EQ(m.read("self/environ"), env);
		// A program that wrote over its last argument byte shows one string to its first
		// zero, into the environment.
		ASSERT_TRUE(user_write(kArgs + 4, "!"));
		EXPECT_EQ(m.read("self/cmdline"), std::string("a\0", 2));
		ASSERT_TRUE(user_write(kArgs, "abcd!"));
		EXPECT_EQ(m.read("self/cmdline"), std::string("abcd!X=1\0", 9));

		unsigned long auxv[4] = {6, 4096, 0, 0};
		memcpy(mm->saved_auxv, auxv, sizeof(auxv));
		EXPECT_EQ(m.read("self/auxv"), std::string((const char *)auxv, sizeof(auxv)));

		struct file *f = m.open("self/mem", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		char buf[8] = {};
		loff_t pos = (loff_t)kArgs + 1;
		EXPECT_EQ(kernel_write(f, "Z", 1, &pos), 1);
		EXPECT_EQ(user_read(kArgs, 3), "aZc");
		pos = (loff_t)kArgs;
		EXPECT_EQ(kernel_read(f, buf, 3, &pos), 3);
		EXPECT_EQ(std::string(buf, 3), "aZc");
		EXPECT_EQ(pos, (loff_t)kArgs + 3);
		// Across the end of the area: what was there; past it: -EIO.
		pos = (loff_t)(kArgs + kPg - 2);
		EXPECT_EQ(kernel_read(f, buf, 4, &pos), 2);
		pos = (loff_t)(kArgs + kPg);
		EXPECT_EQ(kernel_read(f, buf, 4, &pos), -EIO);
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
		EXPECT_EQ(vfs_llseek(f, 16, SEEK_SET), 16);
		EXPECT_EQ(vfs_llseek(f, 16, SEEK_CUR), 32);
		fput(f);
	});
}

TEST(ProcMemory, CoredumpFilterTimerSlackAndIo)
{
	as_process([](proc_mount &m, struct mm_struct *mm) {
		mm->flags = (mm->flags & ~MMF_DUMP_FILTER_MASK) | (MMF_DUMP_FILTER_DEFAULT << MMF_DUMP_FILTER_SHIFT);
		EXPECT_EQ(m.read("self/coredump_filter"), "00000023\n");
		// Nine bits are kept; the tenth is not one of them.
		EXPECT_EQ(m.write("self/coredump_filter", "0x3ff"), 5);
		EXPECT_EQ(m.read("self/coredump_filter"), "000001ff\n");
		EXPECT_EQ(m.write("self/coredump_filter", "0"), 1);
		EXPECT_EQ(m.read("self/coredump_filter"), "00000000\n");
		EXPECT_EQ(m.write("self/coredump_filter", "z"), -EINVAL);

		u64 saved = current->timer_slack_ns, saved_default = current->default_timer_slack_ns;
		current->default_timer_slack_ns = 50000;
		EXPECT_EQ(m.write("self/timerslack_ns", "1234"), 4);
		EXPECT_EQ(m.read("self/timerslack_ns"), "1234\n");
		EXPECT_EQ(m.write("self/timerslack_ns", "0"), 1);
		EXPECT_EQ(m.read("self/timerslack_ns"), "50000\n");
		EXPECT_EQ(m.write("self/timerslack_ns", "0x10"), -EINVAL);
		current->timer_slack_ns = saved;
		current->default_timer_slack_ns = saved_default;

		std::string io = m.read("self/io");
		EXPECT_EQ(io.rfind("rchar: ", 0), 0u) << io;
		EXPECT_NE(io.find("\ncancelled_write_bytes: 0\n"), std::string::npos) << io;
	});
}

TEST(ProcMemory, AnotherProcessesSlackNeedsTheNiceCapability)
{
	run_in_task([] {
		proc_mount m;
		other_process target;
		as_user user(1000);
		EXPECT_EQ(m.read(target.dir() + "/timerslack_ns"), error_text(-EPERM));
		EXPECT_EQ(m.write(target.dir() + "/timerslack_ns", "5"), -EPERM);
	});
}

TEST(ProcMemory, ReclaimParsesItsSelections)
{
	as_process([](proc_mount &m, struct mm_struct *) {
		ASSERT_EQ(map_anon(kData, 4 * kPg), (long)kData);
		ASSERT_TRUE(user_write(kData + kPg, "kept"));
		struct {
			const char *text;
			ssize_t want;
		} cases[] = {
			{"anon", 4}, {"file", 4}, {" all\n", 5}, {"536870912 8192", 14}, {"4096 8192", 9},
			{"4096 0", 6}, {"4K 1", 4}, {"4097 8192", -EINVAL}, {"4096", -EINVAL}, {"4096 ", -EINVAL},
			{"bogus", -EINVAL}, {"4096 18446744073709551615", -EINVAL},
			{"18446744073709547520 4096", -EINVAL}, {"18446744073709543424 4096", 25},
		};
		for (auto &c : cases)
			EXPECT_EQ(m.write("self/reclaim", c.text), c.want) << c.text;
		// Whatever reclaim did, the process still reads its data.
		EXPECT_EQ(user_read(kData + kPg, 4), "kept");
	});
}

TEST(ProcMemory, ReclaimOfAnotherProcessNeedsTheRightToAttach)
{
	run_in_task([] {
		proc_mount m;
		other_process target;
		with_address_space as(target.task());
		as_user user(1000);
		EXPECT_EQ(m.write(target.dir() + "/reclaim", "all"), -EPERM);
	});
}

TEST(ProcMemory, StrangersMayNotOpenAnotherProcessesMemory)
{
	run_in_task([] {
		proc_mount m;
		other_process target;
		with_address_space as(target.task());
		as_user user(1000);
		for (const char *name : {"maps", "smaps", "smaps_rollup", "pagemap", "mem", "environ", "auxv"})
			EXPECT_EQ(m.read(target.dir() + "/" + name), error_text(-EACCES)) << name;
	});
}

} // namespace
