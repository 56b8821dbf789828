// The persistent store over host memory: the RAM backend's layout, zone format, parity and
// reading, the core's dumper and registration, and the file system that shows the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../tests/vfs_fixture.h"
#include "../../tests/mount_paths.h"

#include "../internal.h"
#include "../ram_internal.h"

#include <asm/ioremap.h>
#include <ombri/fs_context.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/pstore_ram.h>
#include <ombri/slab.h>
#include <ombri/zrm_minidump.h>

using vfs_test::captured;
using vfs_test::run_in_task;

namespace {

// The region lies outside the RAM window: the zones are I/O-mapped onto this buffer.
constexpr phys_addr_t kRegion = 0x4000000000ULL;
// One MiB, 1048576 bytes. The zone offsets the tests expect are worked out from this size, so
// changing it changes them too.
constexpr size_t kRegionSize = 1 << 20;
alignas(4096) unsigned char region[kRegionSize];

// Maps the buffer and starts the file system once per process. The flag is set before the checks,
// so a set-up that failed is not tried again by a later test. The ASSERT macros return from the
// function, which is why it is void.
void region_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	host_ioremap_model(kRegion, kRegionSize, region);
	// The user-message front end makes a class device.
	driver_init();
	ASSERT_NE(fs_kobj, nullptr);
	ASSERT_EQ(pstore_init_fs(), 0);
}

// Puts the value together byte by byte, so it reads the zone's little-endian layout at an offset
// without regard to alignment or host order. A zone begins with a 12-byte header: the signature at
// 0, the start at 4, the size at 8; the data follows at 12.
u32 le32_at(size_t off)
{
	return (u32)region[off] | (u32)region[off + 1] << 8 | (u32)region[off + 2] << 16 | (u32)region[off + 3] << 24;
}
// The counterpart of le32_at: plants header fields in the region as if an earlier boot had left
// them.
void put_le32(size_t off, u32 v)
{
	for (int i = 0; i < 4; i++)
		region[off + i] = (unsigned char)(v >> (8 * i));
}

// One attached instance over the region with the given configuration.
struct ramoops_on {
	struct platform_device *pdev = nullptr;
	int error = 0;
	std::string log;

	// The outcome and the log are kept instead of being asserted here, so that tests of refused
	// configurations can use the same fixture. A memory size of 0 stands for the whole region.
	explicit ramoops_on(struct ramoops_platform_data pdata)
	{
		region_up();
		pdata.mem_address = kRegion;
		if (!pdata.mem_size)
			pdata.mem_size = kRegionSize;
		pdev = platform_device_alloc("ramoops", -1);
		EXPECT_EQ(platform_device_add_data(pdev, &pdata, sizeof(pdata)), 0);
		dev_set_name(&pdev->dev, "ramoops");
		log = captured([&] { error = ramoops_attach(pdev); });
	}
	// Runs after a refused attach too. The region itself is left as it is, so a later instance
	// finds what this one stored.
	~ramoops_on()
	{
		ramoops_detach(pdev);
		platform_device_put(pdev);
	}
	// The backend has one global state, so two fixtures alive at the same time see the same object
	// here.
	struct ramoops_state &cxt() { return ramoops_oops_cxt; }
};

// A size of 0 leaves that kind of zone out, except for the last argument, where 0 lets ramoops_on
// choose the whole region. Dumps are taken up to an oops.
struct ramoops_platform_data layout(unsigned long record, unsigned long console, unsigned long ftrace,
				    unsigned long pmsg, int ecc = 0, u32 flags = 0, unsigned long size = 0)
{
	struct ramoops_platform_data p = {};
	p.mem_size = size;
	p.record_size = record;
	p.console_size = console;
	p.ftrace_size = ftrace;
	p.pmsg_size = pmsg;
	p.max_reason = KMSG_DUMP_OOPS;
	p.flags = flags;
	p.ecc_info.ecc_size = ecc;
	return p;
}

// One record written through the backend as the core writes it.
int store(struct pstore_info *psi, enum pstore_type_id type, std::string text, unsigned part = 1,
	  struct timespec64 time = {})
{
	struct pstore_record rec;
	pstore_record_init(&rec, psi);
	rec.type = type;
	rec.part = part;
	rec.time = time;
	// The record wants a writable pointer; text is passed by value, so its own copy serves as the
	// buffer and lives until write returns.
	rec.buf = text.data();
	rec.size = (ssize_t)text.size();
	return psi->write(&rec);
}

// The console, trace and message zones take 65536 + 65536 + 32768 bytes off the 1048576, which
// leaves 884736 for dumps. Divided by the record size of 65536 that gives 13 whole records, and
// 884736 / 13 rounds down to 68056 bytes for each. The dump zones thus end at 884728, where the
// console begins, and the 8 bytes lost in rounding stay free at the end.
TEST(RamoopsLayout, ZonesFollowOneAnother)
{
	run_in_task([] {
		memset(region, 0, sizeof(region));
		ramoops_on r(layout(65536, 65536, 65536, 32768));
		ASSERT_EQ(r.error, 0) << r.log;
		auto &c = r.cxt();
		ASSERT_EQ(c.max_dump_cnt, 13u);
		for (unsigned i = 0; i < 13; i++) {
			EXPECT_EQ(c.dprzs[i]->paddr, kRegion + i * 68056) << i;
			EXPECT_EQ(c.dprzs[i]->size, 68056u);
		}
		EXPECT_EQ(c.cprz->paddr, kRegion + 884728);
		ASSERT_EQ(c.max_ftrace_cnt, 1u);
		EXPECT_EQ(c.fprzs[0]->paddr, kRegion + 950264);
		EXPECT_EQ(c.mprz->paddr, kRegion + 1015800);
		EXPECT_EQ(c.mprz->paddr + c.mprz->size, kRegion + kRegionSize - 8) << "8 bytes left over";
		// With no parity the data area is the zone less its 12-byte header.
		EXPECT_EQ(c.dprzs[0]->buffer_size, 68056u - 12);
		EXPECT_NE(r.log.find("ramoops: using 0x100000@0x4000000000, ecc: 0"), std::string::npos) << r.log;
		// The function-trace zone's signature carries the release.
		EXPECT_EQ(le32_at(950264), 0x43474244u ^ 0x000504E9u);
		// The signature is stored low byte first: 0x44 is 'D' at offset 0 and 0x43 is 'C' at
		// offset 3.
		EXPECT_EQ(le32_at(0), 0x43474244u);
		EXPECT_EQ(region[0], 'D');
		EXPECT_EQ(region[3], 'C');
		// The parameters read the values in effect.
		EXPECT_EQ(ramoops_params.record_size, 65536u);
		EXPECT_EQ(ramoops_params.mem_size, kRegionSize);
		// Every zone is in the minidump table under its name, with its addresses.
		struct {
			const char *name;
			phys_addr_t paddr;
			size_t size;
		} regions[] = {
			{"KDMESG0", kRegion, 68056},
			{"KDMESG12", kRegion + 12 * 68056, 68056},
			{"KCONSOLE", kRegion + 884728, 65536},
			{"KFTRACE0", kRegion + 950264, 65536},
			{"KPMSG", kRegion + 1015800, 32768},
		};
		// The table is searched by name because a zone's index depends on what was added before
		// it, possibly by other tests in this process.
		for (auto &want : regions) {
			bool found = false;
			for (int i = 0; i < zrm_minidump_region_count(); i++) {
				struct md_region md;
				ASSERT_EQ(zrm_minidump_region(i, &md), 0);
				if (strcmp(md.name, want.name))
					continue;
				found = true;
				EXPECT_EQ(md.phys_addr, want.paddr) << want.name;
				EXPECT_EQ(md.size, want.size) << want.name;
				EXPECT_NE(md.virt_addr, 0u) << want.name;
			}
			EXPECT_TRUE(found) << want.name;
		}
	});
}

// The table's names: twelve characters at most; one added again keeps its index.
TEST(Minidump, NamesAndIndexes)
{
	run_in_task([] {
		struct md_region md = {};
		md.size = 4096;
		md.phys_addr = 0x1000;
		// Thirteen bytes are copied: the twelve letters and the terminator.
		memcpy(md.name, "ABCDEFGHIJKL", 13);
		int index = zrm_minidump_add_region(&md);
		EXPECT_GE(index, 0);
		md.phys_addr = 0x2000;
		// Adding the name again replaces the stored address, so a zone that is set up anew does
		// not use up another entry.
		EXPECT_EQ(zrm_minidump_add_region(&md), index) << "the same name, the same entry";
		struct md_region got;
		ASSERT_EQ(zrm_minidump_region(index, &got), 0);
		EXPECT_EQ(got.phys_addr, 0x2000u);
		// The thirteenth byte is now the letter M where the terminator was, so the name is one
		// character over the limit.
		memcpy(md.name, "ABCDEFGHIJKLM", 13);
		EXPECT_EQ(zrm_minidump_add_region(&md), -EINVAL) << "thirteen characters";
		md.name[0] = 0;
		EXPECT_EQ(zrm_minidump_add_region(&md), -EINVAL);
		// Valid indexes run from 0 to the count less one; the count itself is the first one
		// refused.
		EXPECT_EQ(zrm_minidump_region(zrm_minidump_region_count(), &got), -ENOENT);
	});
}

// A record size that is no power of two is lowered to the next one below: 100000 becomes 65536.
// The console takes 4096 bytes, and (1048576 - 4096) / 65536 gives 15 dump records.
TEST(RamoopsLayout, SizesRoundDownAndSecondInstanceFails)
{
	run_in_task([] {
		memset(region, 0, sizeof(region));
		ramoops_on r(layout(100000, 4096, 0, 0));
		ASSERT_EQ(r.error, 0) << r.log;
		EXPECT_EQ(r.cxt().record_size, 65536u);
		EXPECT_EQ(r.cxt().max_dump_cnt, (kRegionSize - 4096) / 65536);
		// The first instance is still attached here. The second is refused although its own layout
		// would fit.
		ramoops_on second(layout(4096, 4096, 0, 0));
		EXPECT_EQ(second.error, -EINVAL);
		EXPECT_NE(second.log.find("ramoops: already initialized"), std::string::npos) << second.log;
	});
}

TEST(RamoopsLayout, RefusedConfigurations)
{
	// In order: no zone sizes at all; 2048 bytes, too few for one 4096-byte record; a console of
	// 4096 that leaves 4096 of 8192 bytes where user messages ask for 8192; and 255 parity bytes
	// in a 256-byte zone, which has 244 left after the header.
	struct {
		struct ramoops_platform_data pdata;
		int error;
		const char *message;
	} cases[] = {
		{layout(0, 0, 0, 0), -EINVAL, "The memory size and the record/console size must be non-zero"},
		{layout(4096, 0, 0, 0, 0, 0, 2048), -ENOMEM, "dmesg record count == 0 (2048 / 4096)"},
		{layout(0, 4096, 0, 8192, 0, 0, 8192), -ENOMEM, "no room for pmsg mem region"},
		// Parity larger than the zone allows.
		{layout(0, 256, 0, 0, 255), -EINVAL, "invalid ecc_size 255"},
	};
	run_in_task([&] {
		for (auto &c : cases) {
			ramoops_on r(c.pdata);
			EXPECT_EQ(r.error, c.error) << c.message;
			EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
			// A refused attach must leave the global state unattached, or the next case would fail
			// as a second instance instead of for its own reason.
			EXPECT_FALSE(r.cxt().attached);
		}
	});
}

// After the 12-byte header 4084 bytes remain. The data gets 3604 of them and parity the other 480,
// which is 30 sets of 16 bytes: 29 for the data blocks and, as the last 16 bytes of the zone, one
// for the header.
TEST(RamoopsZone, EccLayoutAndHeader)
{
	run_in_task([] {
		region_up();
		// A zeroed region carries no valid signature, so the zone starts out empty.
		memset(region, 0, 4096);
		struct persistent_ram_ecc_info ecc = {};
		ecc.ecc_size = 16;
		struct persistent_ram_zone *prz = persistent_ram_new(kRegion, 4096, 0, &ecc, 0, 0, "t");
		ASSERT_FALSE(IS_ERR(prz));
		EXPECT_EQ(prz->buffer_size, 3604u);
		EXPECT_EQ(prz->par_buffer - (u8 *)region, 12 + 3604);
		EXPECT_EQ(prz->par_header - (u8 *)region, 4096 - 16);
		persistent_ram_write(prz, "abc", 3);
		EXPECT_EQ(le32_at(4), 3u) << "start";
		EXPECT_EQ(le32_at(8), 3u) << "size";
		// A write larger than the capacity keeps its last bytes.
		std::vector<char> big(5000);
		// The pattern repeats every 256 bytes. The first kept byte has index 5000 - 3604 = 1396
		// and so the value 116.
		for (size_t i = 0; i < big.size(); i++)
			big[i] = (char)i;
		// The last 3604 bytes go in from position 3: 3601 of them up to the end of the data area,
		// then 3 at its beginning. The start comes back to 3 and the size stays at the capacity.
		persistent_ram_write(prz, big.data(), (unsigned)big.size());
		EXPECT_EQ(le32_at(8), 3604u);
		EXPECT_EQ(le32_at(4), 3u) << "a full turn of the ring";
		EXPECT_EQ(region[12 + 3], (unsigned char)big[5000 - 3604]) << "the first kept byte at the old start";
		persistent_ram_free(prz);
	});
}

// Damage in one block is corrected (up to half the parity bytes) and counted.
TEST(RamoopsZone, CorrectionsAreCountedInTheNotice)
{
	// With 16 parity bytes up to 8 wrong bytes in a block can be put right; the ninth makes the
	// block unrecoverable, and then none are counted as corrected. The text is not compared in
	// that case, hence the null.
	struct {
		int flipped;
		const char *notice;
		const char *text;
	} cases[] = {
		{0, "\nNo errors detected\n", "hello pstore"},
		{8, "\n8 Corrected bytes, 0 unrecoverable blocks\n", "hello pstore"},
		{9, "\n0 Corrected bytes, 1 unrecoverable blocks\n", nullptr},
	};
	run_in_task([&] {
		region_up();
		for (auto &c : cases) {
			memset(region, 0, 4096);
			struct persistent_ram_ecc_info ecc = {};
			ecc.ecc_size = 16;
			struct persistent_ram_zone *prz = persistent_ram_new(kRegion, 4096, 0, &ecc, 0, 0, "t");
			ASSERT_FALSE(IS_ERR(prz));
			persistent_ram_write(prz, "hello pstore", 12);
			// The zone is closed before the damage is done and opened again after it, as across a
			// reboot, because the old contents are checked when a zone is opened.
			persistent_ram_free(prz);
			// The flipped bytes follow one another from the start of the data, so they fall into
			// one block. XOR with a nonzero value changes each of them, so the number of errors is
			// exactly the number flipped.
			for (int i = 0; i < c.flipped; i++)
				region[12 + i] ^= 0x5a;
			prz = persistent_ram_new(kRegion, 4096, 0, &ecc, 0, 0, "t");
			ASSERT_FALSE(IS_ERR(prz));
			ASSERT_EQ(persistent_ram_old_size(prz), 12u);
			if (c.text)
				EXPECT_EQ(std::string((char *)persistent_ram_old(prz), 12), c.text) << c.flipped;
			char notice[80];
			ssize_t n = persistent_ram_ecc_string(prz, notice, sizeof(notice));
			EXPECT_EQ(std::string(notice, (size_t)n), c.notice);
			// With no buffer the call still returns the notice's length, so a caller can ask for
			// the size first and allocate afterwards.
			EXPECT_EQ(persistent_ram_ecc_string(prz, nullptr, 0), n);
			persistent_ram_free(prz);
		}
	});
}

// The stages build on one another: each zone is freed before the header is altered, and what one
// stage leaves in the region, the signature above all, is the starting point of the next. Without
// parity the capacity is 4096 - 12 = 4084 bytes.
TEST(RamoopsZone, OldContentsValidatedAndSaved)
{
	run_in_task([] {
		region_up();
		// A header whose start lies beyond its size is reset.
		memset(region, 0, 4096);
		put_le32(0, 0x43474244);
		put_le32(4, 20);
		put_le32(8, 10);
		struct persistent_ram_zone *prz = nullptr;
		std::string log = captured([&] { prz = persistent_ram_new(kRegion, 4096, 0, nullptr, 0, 0, "t"); });
		ASSERT_FALSE(IS_ERR(prz));
		EXPECT_NE(log.find("ramoops: found existing invalid buffer, size 10, start 20"), std::string::npos) << log;
		EXPECT_EQ(le32_at(8), 0u);
		EXPECT_EQ(persistent_ram_old_size(prz), 0u);
		persistent_ram_free(prz);

		// One past the capacity is invalid too; the capacity itself is not.
		for (u32 size : {4084u, 4085u}) {
			put_le32(4, 0);
			put_le32(8, size);
			prz = persistent_ram_new(kRegion, 4096, 0, nullptr, 0, 0, "t");
			EXPECT_EQ(persistent_ram_old_size(prz), size == 4084 ? 4084u : 0u) << size;
			persistent_ram_free(prz);
		}

		// A wrapped ring is saved oldest first.
		for (size_t i = 0; i < 4084; i++)
			region[12 + i] = (unsigned char)(i * 7);
		// The start is where the next byte would be written, so in a full ring it marks the oldest
		// byte. The saved copy runs from position 100 to 4083 and then from 0 to 99.
		put_le32(4, 100);
		put_le32(8, 4084);
		prz = persistent_ram_new(kRegion, 4096, 0, nullptr, 0, 0, "t");
		ASSERT_EQ(persistent_ram_old_size(prz), 4084u);
		auto *old = static_cast<unsigned char *>(persistent_ram_old(prz));
		// 100 * 7 = 700 is cut to 188 in a byte, and 99 * 7 = 693 to 181, so a copy left in ring
		// order would not pass.
		EXPECT_EQ(old[0], (unsigned char)(100 * 7));
		EXPECT_EQ(old[4083], (unsigned char)(99 * 7));
		persistent_ram_free(prz);

		// A wrong signature: the zone starts empty under ours.
		put_le32(0, 0x12345678);
		prz = persistent_ram_new(kRegion, 4096, 0, nullptr, 0, 0, "t");
		EXPECT_EQ(persistent_ram_old_size(prz), 0u);
		EXPECT_EQ(le32_at(0), 0x43474244u);
		persistent_ram_free(prz);
	});
}

// Two CPUs writing into one block with parity: the stored parity must match the bytes.
// Only the blocks of the last writes can show a lost race, so the run is repeated.
TEST(RamoopsZone, ConcurrentWritersLeaveMatchingParity)
{
	run_in_task([] {
		region_up();
		// Cleared once, before the rounds: from the second round on, the writers continue in a
		// ring that already holds data.
		memset(region, 0, 8192);
		struct persistent_ram_ecc_info ecc = {};
		ecc.ecc_size = 16;
		for (int round = 0; round < 8; round++) {
			struct persistent_ram_zone *prz = persistent_ram_new(kRegion, 8192, 0, &ecc, 0, 0, "t");
			ASSERT_FALSE(IS_ERR(prz));
			auto writer = [prz](char c) {
				// Five-byte pieces do not line up with the parity blocks, so both writers keep
				// updating the same block. Together they write 40000 bytes a round, and the ring
				// of less than 8192 bytes turns several times.
				char piece[5];
				memset(piece, c, sizeof(piece));
				for (int i = 0; i < 4000; i++)
					persistent_ram_write(prz, piece, sizeof(piece));
			};
			sim_task a, b;
			a.start(2, [&] { writer('a'); });
			b.start(3, [&] { writer('b'); });
			ASSERT_TRUE(a.finish(600));
			ASSERT_TRUE(b.finish(600));
			persistent_ram_free(prz);
			// Opening the zone again checks the stored bytes against their parity. Parity computed
			// from a mixture of two writes would show up here as corrected bytes or bad blocks.
			prz = persistent_ram_new(kRegion, 8192, 0, &ecc, 0, 0, "t");
			ASSERT_FALSE(IS_ERR(prz));
			EXPECT_EQ(prz->corrected_bytes, 0) << "round " << round;
			EXPECT_EQ(prz->bad_blocks, 0) << "round " << round;
			persistent_ram_free(prz);
		}
	});
}

// One stored function-trace entry, and the ips of a run of them.
std::string entry(u64 ip, u64 ts)
{
	// The stamp is moved above the low bits, which hold the CPU number; those stay zero, so the
	// entry belongs to CPU 0.
	struct pstore_ftrace_record r = {};
	r.ip = ip;
	r.ts = ts << TS_CPU_SHIFT;
	return std::string((const char *)&r, sizeof(r));
}

std::vector<u64> ips_of(const char *buf, size_t n)
{
	// Entries are 24 bytes long. They are copied out because the buffer need not be aligned for
	// the structure, and a remainder shorter than an entry is ignored.
	std::vector<u64> ips;
	for (size_t off = 0; off + 24 <= n; off += 24) {
		struct pstore_ftrace_record r;
		memcpy(&r, buf + off, 24);
		ips.push_back(r.ip);
	}
	return ips;
}

// The second log is 51 bytes long, 3 more than two entries, and the surplus is taken to be the
// tail of an entry the ring has overwritten. The stamps then merge as 5, 7, 9, 9, which gives the
// ips 1, 3, 4, 2.
TEST(RamoopsRecords, MergedFunctionTraceByStamp)
{
	std::string first = entry(1, 5) + entry(2, 9);
	std::string second = "xyz" + entry(3, 7) + entry(4, 9);
	run_in_task([&] {
		char *out;
		size_t size;
		ASSERT_EQ(ramoops_merge_ftrace(first.data(), first.size(), second.data(), second.size(), &out, &size), 0);
		ASSERT_EQ(size, 4 * 24u) << "the partial entry at the start is dropped";
		EXPECT_EQ(ips_of(out, size), (std::vector<u64>{1, 3, 4, 2})) << "the later zone's entry first on equal stamps";
		kfree(out);
	});
}

// Two per-CPU function-trace zones read as one record, merged by time stamp.
TEST(RamoopsRecords, PerCpuTraceZonesReadAsOne)
{
	run_in_task([&] {
		memset(region, 0, sizeof(region));
		// The zone offsets depend on the number of CPUs, so a first instance is attached just to
		// learn them. It also leaves valid signatures and empty headers behind.
		std::vector<phys_addr_t> zones;
		{
			ramoops_on first(layout(0, 0, 8192, 0, 0, RAMOOPS_FLAG_FTRACE_PER_CPU, 8192));
			ASSERT_EQ(first.error, 0) << first.log;
			ASSERT_GE(first.cxt().max_ftrace_cnt, 2u);
			for (unsigned i = 0; i < first.cxt().max_ftrace_cnt; i++)
				zones.push_back(first.cxt().fprzs[i]->paddr - kRegion);
		}
		std::string logs[2] = {entry(1, 5) + entry(2, 9), entry(3, 7) + entry(4, 9)};
		for (int z = 0; z < 2; z++) {
			// Setting the size is enough to plant a log: the signature is in place and the start
			// is still 0. The instance attached next finds the entries as old contents.
			put_le32(zones[z] + 8, (u32)logs[z].size());
			memcpy(region + zones[z] + 12, logs[z].data(), logs[z].size());
		}
		ramoops_on r(layout(0, 0, 8192, 0, 0, RAMOOPS_FLAG_FTRACE_PER_CPU, 8192));
		ASSERT_EQ(r.error, 0) << r.log;
		struct pstore_info *psi = &r.cxt().pstore;
		psi->open(psi);
		struct pstore_record out;
		pstore_record_init(&out, psi);
		ASSERT_EQ(psi->read(&out), 4 * 24);
		EXPECT_EQ(out.type, PSTORE_TYPE_FTRACE);
		EXPECT_EQ(out.id, 0u);
		EXPECT_EQ(ips_of(out.buf, 4 * 24), (std::vector<u64>{1, 3, 4, 2})) << "the second zone's 9 first";
		kfree(out.buf);
		// The record is set up afresh before each read, because the backend fills in fields such
		// as the buffer, the type and the id.
		pstore_record_init(&out, psi);
		EXPECT_EQ(psi->read(&out), 0) << "one record for all zones";
	});
}

std::string record_text(struct pstore_record &rec)
{
	// The parity notice lies in the same buffer right behind the text and is not counted in size.
	return std::string(rec.buf, (size_t)(rec.size + rec.ecc_notice_size));
}

TEST(RamoopsRecords, DumpHeaderWrittenAndRead)
{
	run_in_task([] {
		memset(region, 0, sizeof(region));
		// 20480 bytes with records of 4096 make five dump zones, at 0, 4096, 8192, 12288 and
		// 16384. The ids read back below are the zone indexes.
		ramoops_on r(layout(4096, 0, 0, 0, 0, 0, 20480));
		ASSERT_EQ(r.error, 0) << r.log;
		struct pstore_info *psi = &r.cxt().pstore;
		std::string text(5000, 'x');
		ASSERT_EQ(store(psi, PSTORE_TYPE_DMESG, text, 1, {1234, 5678000}), 0);
		// The header takes 18 bytes; the nanoseconds 5678000 are written as 005678 microseconds.
		// Of the 5000 bytes of text 4084 - 18 = 4066 still fit.
		EXPECT_EQ(std::string((char *)region + 12, 19), "====1234.005678-D\nx");
		// Cut so that header and text fill the zone exactly.
		EXPECT_EQ(le32_at(8), 4084u);
		EXPECT_EQ(store(psi, PSTORE_TYPE_DMESG, text, 2), -ENOSPC) << "parts after the first";

		// The older header forms are read too; a zone without one is dropped and emptied; a
		// zone holding a header alone is passed over without ending the pass.
		const char *bare = "====5.000001-D\n";
		// These records are planted while the backend is attached, so the read must take the dump
		// zones as they stand now and not as they were at the attach.
		put_le32(4096 + 4, 0);
		put_le32(4096 + 8, (u32)strlen(bare));
		memcpy(region + 4096 + 12, bare, strlen(bare));
		const char *second = "====77.5\nolder form";
		put_le32(8192 + 4, 0);
		put_le32(8192 + 8, (u32)strlen(second));
		memcpy(region + 8192 + 12, second, strlen(second));
		const char *compressed = "====9.42-C\nzz";
		put_le32(12288 + 8, (u32)strlen(compressed));
		memcpy(region + 12288 + 12, compressed, strlen(compressed));
		const char *third = "no header here";
		put_le32(16384 + 8, (u32)strlen(third));
		memcpy(region + 16384 + 12, third, strlen(third));

		psi->open(psi);
		struct pstore_record out;
		pstore_record_init(&out, psi);
		ASSERT_EQ(psi->read(&out), 4084 - 18);
		EXPECT_EQ(out.id, 0u);
		EXPECT_EQ(out.time.tv_sec, 1234);
		EXPECT_EQ(out.time.tv_nsec, 5678000);
		kfree(out.buf);
		pstore_record_init(&out, psi);
		// record_text relies on size, which the caller has to set from the return value.
		out.size = psi->read(&out);
		ASSERT_EQ(out.size, (ssize_t)strlen("older form"));
		EXPECT_EQ(out.id, 2u) << "zone 1, a header alone, is passed over";
		EXPECT_EQ(out.time.tv_sec, 77);
		// The digits after the point are a plain count and not a decimal fraction: "77.5" means 5
		// microseconds, or 5000 nanoseconds.
		EXPECT_EQ(out.time.tv_nsec, 5000);
		EXPECT_EQ(record_text(out), "older form");
		kfree(out.buf);
		pstore_record_init(&out, psi);
		EXPECT_EQ(psi->read(&out), 2);
		EXPECT_EQ(out.id, 3u);
		EXPECT_TRUE(out.compressed);
		EXPECT_EQ(out.time.tv_sec, 9);
		EXPECT_EQ(out.time.tv_nsec, 42000) << "microseconds in every form";
		kfree(out.buf);
		pstore_record_init(&out, psi);
		EXPECT_EQ(psi->read(&out), 0) << "the headerless zone is dropped";
		EXPECT_EQ(le32_at(16384 + 8), 0u) << "and emptied";
		EXPECT_EQ(le32_at(4096 + 8), strlen(bare)) << "the bare header is kept";
	});
}

// A backend of our own over a host buffer, for the core's dumper and registration.
struct fake_backend {
	struct pstore_info info = {};
	std::vector<std::string> parts;
	char buf[4096];
	// The callbacks find their fixture through this pointer, and the one constructed last takes it
	// over. A test with two backends has to finish checking the first one's parts before it makes
	// the second.
	static fake_backend *self;
	static int write(struct pstore_record *rec)
	{
		// The bytes are copied at once, so a part stays intact when the dump buffer is used for
		// the next one.
		self->parts.emplace_back(rec->buf, (size_t)rec->size);
		return 0;
	}
	static ssize_t read(struct pstore_record *) { return 0; }
	fake_backend(const char *name = "fake", int flags = PSTORE_FLAGS_DMESG)
	{
		self = this;
		info.name = name;
		info.flags = flags;
		info.buf = buf;
		info.bufsize = sizeof(buf);
		info.max_reason = KMSG_DUMP_OOPS;
		info.read = read;
		info.write = write;
	}
};
fake_backend *fake_backend::self;

TEST(PstoreCore, OopsDumpedInPartsUpToTheDumpSize)
{
	run_in_task([] {
		fake_backend fb;
		// Each line has 53 bytes of text, so the 400 lines make at least 21200 bytes, well over
		// the 10240 that a dump aims for.
		for (int i = 0; i < 400; i++)
			printk("pstore test line %03d with some words to fill the log\n", i);
		ASSERT_EQ(pstore_register(&fb.info), 0);
		pstore_dump_for_tests(KMSG_DUMP_OOPS);
		// Two parts of at most 4096 bytes reach 8192, short of 10240, so a third is needed. The
		// size is compared between parts and a part is not cut to fit, which is why the total may
		// go beyond it.
		ASSERT_EQ(fb.parts.size(), 3u);
		size_t total = 0;
		for (size_t i = 0; i < 3; i++) {
			std::string head = "Oops#1 Part" + std::to_string(i + 1) + "\n";
			EXPECT_EQ(fb.parts[i].substr(0, head.size()), head);
			EXPECT_LE(fb.parts[i].size(), 4096u);
			total += fb.parts[i].size();
		}
		EXPECT_GE(total, 10240u);
		EXPECT_LT(total - fb.parts[2].size(), 10240u) << "no part after the size was reached";
		EXPECT_NE(fb.parts[0].find("line 399"), std::string::npos) << "part 1 holds the newest lines";

		// A panic may not wait for a buffer another dump holds.
		ASSERT_EQ(down_trylock(&fb.info.buf_lock), 0);
		std::string log = captured([] { pstore_dump_for_tests(KMSG_DUMP_PANIC); });
		EXPECT_NE(log.find("pstore: dump skipped in Panic path: may corrupt error record"), std::string::npos);
		up(&fb.info.buf_lock);
		EXPECT_EQ(fb.parts.size(), 3u);

		fake_backend other("b");
		int err = 0;
		log = captured([&] { err = pstore_register(&other.info); });
		EXPECT_EQ(err, -EBUSY);
		EXPECT_NE(log.find("pstore: backend 'fake' already loaded: ignoring 'b'"), std::string::npos) << log;
		// One backend can be registered at a time, so it has to go before a later test registers
		// its own.
		pstore_unregister(&fb.info);
	});
}

// None of these backends gets registered, so there is nothing to unregister at the end.
TEST(PstoreCore, RegistrationRefusals)
{
	run_in_task([] {
		fake_backend none("n", 0);
		std::string log = captured([&] { EXPECT_EQ(pstore_register(&none.info), -EINVAL); });
		EXPECT_NE(log.find("pstore: backend 'n' must support at least one frontend"), std::string::npos);
		fake_backend noread("r");
		noread.info.read = nullptr;
		log = captured([&] { EXPECT_EQ(pstore_register(&noread.info), -EINVAL); });
		EXPECT_NE(log.find("pstore: backend 'r' must implement read() and write()"), std::string::npos);
		char wanted[] = "ramoops";
		pstore_set_backend_param_for_tests(wanted);
		fake_backend other("x");
		log = captured([&] { EXPECT_EQ(pstore_register(&other.info), -EPERM); });
		EXPECT_NE(log.find("pstore: ignoring unexpected backend 'x'"), std::string::npos);
		// The wanted name is global state; left set, it would turn away the differently named
		// backends of other tests.
		pstore_set_backend_param_for_tests(nullptr);
		EXPECT_STREQ(pstore_type_to_name(PSTORE_TYPE_PMSG), "pmsg");
		EXPECT_EQ(pstore_name_to_type("ftrace"), PSTORE_TYPE_FTRACE);
		// PSTORE_TYPE_MAX stands for a name that matches no type.
		EXPECT_EQ(pstore_name_to_type("nothing"), PSTORE_TYPE_MAX);
	});
}

struct pstore_mount {
	struct fs_context *fc = nullptr;
	int error = 0;
	vfs_test::mount_paths paths;

	explicit pstore_mount(const char *options = nullptr)
	{
		struct file_system_type *type = get_fs_type("pstore");
		fc = fs_context_for_mount(type, 0);
		// Gives back the reference that get_fs_type took.
		put_filesystem(type);
		for (const char *o : {"kmsg_bytes=4096", "", "bogus", "kmsg_bytes="}) {
			if (!options || error)
				break;
			// An option is split at its first '=': "kmsg_bytes=4096" passes the key with a value
			// of length 4, "kmsg_bytes=" an empty value, and "bogus" a null value. An empty option
			// has no key and is skipped.
			const char *eq = strchr(o, '=');
			std::string key = eq ? std::string(o, eq) : std::string(o);
			if (!key.empty())
				error = vfs_parse_fs_string(fc, key.c_str(), eq ? eq + 1 : nullptr, eq ? strlen(eq + 1) : 0);
		}
		if (!error)
			error = vfs_get_tree(fc);
		if (!error) {
			// vfs_get_tree returns with s_umount held for writing; it must be released before the
			// mount is used.
			up_write(&fc->root->d_sb->s_umount);
			paths.mnt = vfs_create_mount(fc);
			// Let go of at once when dropped: the next test mounts a super block of its own.
			if (!IS_ERR(paths.mnt))
				paths.mnt->mnt_flags |= MNT_INTERNAL;
		}
	}
	// Files closed by the test may still hold the mount until their delayed release has run, so
	// that is flushed first. The mount is dropped next and the context last.
	~pstore_mount()
	{
		flush_delayed_fput();
		if (paths.mnt && !IS_ERR(paths.mnt))
			mntput(paths.mnt);
		put_fs_context(fc);
	}
};

TEST(PstoreFs, RecordsShownReadAndDeleted)
{
	run_in_task([] {
		memset(region, 0, sizeof(region));
		{
			// 16384 bytes less 4096 for user messages leave three dump zones of 4096, so the
			// message zone begins at 12288. The instance ends with this block while the region
			// keeps its contents.
			ramoops_on first(layout(4096, 0, 0, 4096, 16, 0, 16384));
			ASSERT_EQ(first.error, 0) << first.log;
			struct pstore_info *psi = &first.cxt().pstore;
			ASSERT_EQ(store(psi, PSTORE_TYPE_PMSG, "pmsg check 1\n"), 0);
			ASSERT_EQ(store(psi, PSTORE_TYPE_DMESG, "Panic#1 Part1\nKernel panic - not syncing: ktest pstore\n", 1,
					{1700000000, 0}),
				  0);
		}
		// The next boot.
		ramoops_on r(layout(4096, 0, 0, 4096, 16, 0, 16384));
		ASSERT_EQ(r.error, 0) << r.log;
		pstore_mount m("kmsg_bytes=4096,,bogus");
		ASSERT_EQ(m.error, 0);
		EXPECT_EQ(vfs_test::shown_options(m.fc->root->d_sb), ",kmsg_bytes=4096");
		EXPECT_EQ(m.fc->root->d_sb->s_magic, 0x6165676Cu);
		EXPECT_EQ(m.fc->root->d_inode->i_mode, S_IFDIR | 0750);
		std::vector<std::string> names = m.paths.list("");
		// The order of a listing is no part of the contract, so the two names are sorted before
		// they are compared.
		if (names.size() == 2 && names[0] > names[1])
			names = {names[1], names[0]};
		ASSERT_EQ(names, (std::vector<std::string>{"dmesg-ramoops-0", "pmsg-ramoops-0"}));
		// The zones have parity, so the notice follows the stored text in the file.
		EXPECT_EQ(m.paths.read("pmsg-ramoops-0"), "pmsg check 1\n\nNo errors detected\n");
		std::string dmesg = m.paths.read("dmesg-ramoops-0");
		// The file starts with the text itself; the time header the backend stored in front of it
		// has been taken off.
		EXPECT_EQ(dmesg.substr(0, 14), "Panic#1 Part1\n");
		EXPECT_EQ(dmesg.substr(dmesg.size() - 20), "\nNo errors detected\n");

		// Loading again quietly makes no second file.
		std::string log = captured([&] { pstore_get_backend_records(&r.cxt().pstore, true); });
		EXPECT_EQ(log.find("failed to create"), std::string::npos) << log;
		EXPECT_EQ(m.paths.list("").size(), 2u);

		struct path p;
		ASSERT_EQ(vfs_path_lookup(m.paths.mnt->mnt_root, m.paths.mnt, "pmsg-ramoops-0", 0, &p), 0);
		EXPECT_EQ(p.dentry->d_inode->i_mode, S_IFREG | 0444);
		path_put(&p);
		// Looking up a name and unlinking it both need the parent directory's inode locked, and
		// the lock is held across the two so that the entry cannot change in between.
		inode_lock(m.fc->root->d_inode);
		struct dentry *d = lookup_one_len("pmsg-ramoops-0", m.fc->root, 14);
		ASSERT_FALSE(IS_ERR(d));
		EXPECT_EQ(vfs_unlink(m.fc->root->d_inode, d, nullptr), 0);
		dput(d);
		inode_unlock(m.fc->root->d_inode);
		EXPECT_EQ(le32_at(16384 - 4096 + 8), 0u) << "the record is erased from its zone";
		EXPECT_EQ(m.paths.list(""), (std::vector<std::string>{"dmesg-ramoops-0"}));
		// The dump size is global and outlives the mount, so the default is put back for the tests
		// that rely on it.
		pstore_set_kmsg_bytes(PSTORE_DEFAULT_KMSG_BYTES);
		EXPECT_EQ(vfs_test::shown_options(m.fc->root->d_sb), "");
	});
}

// A backend that hands out the records a test queues, and may lack an erase.
struct queued_backend {
	struct pstore_info info = {};
	std::vector<struct pstore_record> queue;
	size_t next = 0;
	static queued_backend *self;
	// Starts the queue over, so each pass over the backend hands out the same records again.
	static int open(struct pstore_info *) { self->next = 0; return 0; }
	static ssize_t read(struct pstore_record *rec)
	{
		if (self->next == self->queue.size())
			return 0;
		const struct pstore_record &q = self->queue[self->next++];
		rec->type = q.type;
		rec->id = q.id;
		rec->compressed = q.compressed;
		rec->time = q.time;
		// The reader frees the buffer with kfree, so each record gets a fresh allocation instead
		// of a pointer into the queue.
		rec->buf = static_cast<char *>(kmalloc((size_t)q.size, GFP_KERNEL));
		memcpy(rec->buf, q.buf, (size_t)q.size);
		return q.size;
	}
	static int write(struct pstore_record *) { return 0; }
	queued_backend()
	{
		self = this;
		// The backend's name becomes part of the file names, as in "ftrace-ramoops-0". No erase
		// callback is set, which is what the refused unlink depends on.
		info.name = "ramoops";
		info.flags = PSTORE_FLAGS_FTRACE;
		info.open = open;
		info.read = read;
		info.write = write;
	}
	void add(enum pstore_type_id type, u64 id, const std::string &bytes, bool compressed = false)
	{
		struct pstore_record r = {};
		r.type = type;
		r.id = id;
		r.compressed = compressed;
		r.buf = strdup_keep(bytes);
		r.size = (ssize_t)bytes.size();
		queue.push_back(r);
	}
	std::vector<std::string> kept;
	// The queue keeps bare pointers into these strings. A short string such as "zz" may hold its
	// bytes inside the string object, so a vector that grows would move them away; room for 64
	// keeps the pointers good up to that number.
	char *strdup_keep(const std::string &b)
	{
		kept.push_back(b);
		kept.reserve(64);
		return kept.back().data();
	}
};
queued_backend *queued_backend::self;

TEST(PstoreFs, NamesListingAndBackendsWithoutErase)
{
	run_in_task([] {
		region_up();
		queued_backend qb;
		qb.kept.reserve(64);
		qb.add(PSTORE_TYPE_DMESG, 3, "zz", true);
		std::string trace(4, 'p');
		for (u64 i = 0; i < 4; i++) {
			struct pstore_ftrace_record r = {};
			r.ip = 0x1000 + i;
			r.parent_ip = 0x2000 + i;
			// The time goes above the CPU bits and the CPU number into them: entry 3 gets time 30
			// on CPU 1, the "CPU:1 ts:30" looked for below.
			r.ts = (i * 10) << TS_CPU_SHIFT | (i & 1);
			trace.append((const char *)&r, sizeof(r));
		}
		// 4 stray bytes and 4 entries of 24. The length is no multiple of 24, so the listing has
		// to skip the odd bytes at the front.
		ASSERT_EQ(trace.size(), 100u);
		qb.add(PSTORE_TYPE_FTRACE, 0, trace);
		ASSERT_EQ(pstore_register(&qb.info), 0);
		{
			pstore_mount m;
			ASSERT_EQ(m.error, 0);
			EXPECT_EQ(vfs_test::shown_options(m.fc->root->d_sb), "") << "the default shows nothing";
			std::vector<std::string> names = m.paths.list("");
			// The payload "zz" is marked compressed and cannot be unpacked, so the record is shown
			// as stored, with the suffix that says so.
			std::vector<std::string> want = {"dmesg-ramoops-3.enc.z", "ftrace-ramoops-0"};
			if (names.size() == 2 && names[0] > names[1])
				names = {names[1], names[0]};
			EXPECT_EQ(names, want);
			std::string listing = m.paths.read("ftrace-ramoops-0");
			EXPECT_EQ(vfs_test::count_of(listing, "\n"), 4u);
			EXPECT_EQ(listing.substr(0, listing.find('\n')), "CPU:0 ts:0 00001000  00002000  0x1000 <- 0x2000")
				<< "the partial entry of 4 bytes is skipped";
			EXPECT_NE(listing.find("CPU:1 ts:30 00001003  00002003"), std::string::npos) << listing;

			// A quiet reload makes no second file and counts no failure.
			std::string log = captured([&] { pstore_get_backend_records(&qb.info, true); });
			EXPECT_EQ(log.find("failed to create"), std::string::npos) << log;
			// Both records already have files, so a reload that is not quiet reports the two it
			// could not create.
			log = captured([&] { pstore_get_backend_records(&qb.info, false); });
			EXPECT_NE(log.find("pstore: failed to create 2 record(s) from 'ramoops'"), std::string::npos) << log;

			inode_lock(m.fc->root->d_inode);
			struct dentry *d = lookup_one_len("ftrace-ramoops-0", m.fc->root, 16);
			ASSERT_FALSE(IS_ERR(d));
			EXPECT_EQ(vfs_unlink(m.fc->root->d_inode, d, nullptr), -EPERM) << "the backend has no erase";
			dput(d);
			inode_unlock(m.fc->root->d_inode);
		}
		pstore_unregister(&qb.info);
		EXPECT_STREQ(pstore_type_to_name((enum pstore_type_id)9), "unknown");
	});
}

TEST(PstoreCore, UserMessages)
{
	run_in_task([] {
		memset(region, 0, sizeof(region));
		// With user messages as the one zone, it begins at offset 0 of the region: its size field
		// is at 8 and its data at 12.
		ramoops_on r(layout(0, 0, 0, 4096, 16, 0, 4096));
		ASSERT_EQ(r.error, 0) << r.log;
		loff_t pos = 0;
		// An empty write returns before the buffer is looked at, so a null pointer is accepted
		// here.
		EXPECT_EQ(pmsg_fops.write(nullptr, nullptr, 0, &pos), 0);
		EXPECT_EQ(le32_at(8), 0u) << "nothing stored";
		static char text[] = "pmsg check 1\n";
		constexpr unsigned long kUserBuf = 0x20000000;
		// The window covers the 13 characters without the terminator. The address used in the last
		// write lies 0x100000 further on, outside the window, so the copy from user space fails
		// there.
		host_user_window(kUserBuf, text, sizeof(text) - 1);
		EXPECT_EQ(pmsg_fops.write(nullptr, (const char __user *)kUserBuf, 13, &pos), 13);
		EXPECT_EQ(le32_at(8), 13u);
		EXPECT_EQ(std::string((char *)region + 12, 13), text);
		EXPECT_EQ(pmsg_fops.write(nullptr, (const char __user *)(kUserBuf + 0x100000), 13, &pos), -EFAULT);
	});
}

} // namespace
