// UEFI runtime services on the host over the simulated firmware: the serialised wrappers on
// efi_rts_wq, the variable layer above them with its checks on boot variables (fed with
// EDK II's own boot entries), capsules and their block lists, resets, and the memory-map
// lookups and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../stub/tests/fake_firmware.h"
#include "../../../../fs/tests/vfs_fixture.h"

#include <asm/efi.h>
#include <ombri/efi.h>
#include <ombri/efivar.h>
#include <ombri/errno.h>
#include <ombri/ioport.h>
#include <ombri/reboot.h>
#include <ombri/slab.h>
#include <ombri/workqueue.h>

#include "../capsule_internal.h"
#include "../runtime_internal.h"

using vfs_test::captured;
using vfs_test::count_of;
using vfs_test::run_in_task;

namespace {

const efi_guid_t kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const efi_guid_t kCrash = OMBRI_EFI_CRASH_RECORD_GUID;
// The tail bytes all differ, so a wrong byte order shows when the GUID is printed, as in the
// duplicate-variable message checked further down.
const efi_guid_t kOther = EFI_GUID(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb);

// Widens an ASCII name to 16-bit units and adds the terminator, so "A" becomes two units, or 4
// bytes.
std::vector<efi_char16_t> ucs2(const std::string &s)
{
	std::vector<efi_char16_t> v(s.begin(), s.end());
	v.push_back(0);
	return v;
}

// Turns pairs of hex digits into bytes. An odd digit at the end is ignored.
std::vector<u8> hex(const std::string &h)
{
	std::vector<u8> out;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		out.push_back((u8)std::stoi(h.substr(i, 2), nullptr, 16));
	return out;
}

// The firmware behind the kernel's efi object, runtime services on, for one test.
class Runtime : public ::testing::Test {
protected:
	fakefw::Runtime fw;
	// Read while the fixture is constructed, before SetUp sets its bit, so TearDown can bring back
	// the state from before the test.
	unsigned long saved_flags = efi.flags;

	void SetUp() override
	{
		// The queue is created in a task and only once; later tests in the process find it there
		// and use it again.
		run_in_task([] {
			if (!efi_rts_wq)
				efi_rts_wq = alloc_ordered_workqueue("efi_rts_wq", 0);
		});
		// Checked out here because an ASSERT inside the lambda would leave only the lambda and let
		// the test run on without a queue.
		ASSERT_NE(efi_rts_wq, nullptr);
		efi.runtime = (unsigned long)&fw.rt;
		// The major version is in the upper 16 bits. It is 2 here, which passes the version check
		// that ServicesOfUefi2NeedRuntimeVersion2 tries from both sides.
		efi.runtime_version = 0x20046;
		set_bit(EFI_RUNTIME_SERVICES, &efi.flags);
		efi_native_runtime_setup();
		// Reset for each test, as the counter is global and the tests expect exactly 0 at their
		// end.
		host_efi_preemptible_calls = 0;
	}
	// Also undoes the clear_bit of tests that switch the runtime services off.
	void TearDown() override { efi.flags = saved_flags; }
};

// ---- The wrappers ----

struct task_struct *time_caller;
// Notes which task the firmware function runs on, then leaves the answer to the simulated
// firmware.
efi_status_t get_time_recording(efi_time_t *tm, efi_time_cap_t *tc)
{
	time_caller = current;
	return fakefw::rt_get_time(tm, tc);
}

TEST_F(Runtime, BlockingCallsRunOnTheQueueWithPreemptionOff)
{
	fw.rt.get_time = get_time_recording;
	run_in_task([] {
		efi_time_t tm = {};
		efi_time_cap_t tc = {};
		EXPECT_EQ(efi.get_time(&tm, &tc), EFI_SUCCESS);
		EXPECT_EQ(tm.year, 2020);
		EXPECT_EQ(tm.day, 29);
		EXPECT_EQ(tc.accuracy, 50000000U);
		EXPECT_NE(time_caller, current) << "the firmware ran in its caller's task";
		// A second service right after the first shows that the shared work item can be used again
		// once a call is done.
		u32 count = 0;
		EXPECT_EQ(efi.get_next_high_mono_count(&count), EFI_SUCCESS);
		EXPECT_EQ(count, 7U);
	});
	EXPECT_EQ(host_efi_preemptible_calls, 0UL);
	// The shared work item must be marked idle after a call, so no finished request stays behind
	// in it.
	EXPECT_EQ(efi_rts_work.efi_rts_id, EFI_NONE);
}

// Attributes and size travel through the work item to another task. The stored variable shows that
// they arrive as the values 7 and 2 and not as addresses.
TEST_F(Runtime, ScalarsReachTheFirmwareByValue)
{
	run_in_task([] {
		auto name = ucs2("Timeout");
		const u8 data[] = {5, 0};
		EXPECT_EQ(efi.set_variable(name.data(), &kGlobal, 7, sizeof(data), data), EFI_SUCCESS);
	});
	ASSERT_EQ(fw.vars.size(), 1U);
	EXPECT_EQ(fw.vars[0].attr, 7U);
	EXPECT_EQ(fw.vars[0].data, (std::vector<u8>{5, 0}));
}

TEST_F(Runtime, ASignalDuringTheSemaphoreWaitAbortsWithoutQueueing)
{
	run_in_task([&] {
		// The test takes the semaphore itself, so the calls below cannot get it and have to wait.
		down(&efi_runtime_lock);
		{
			// The signal has to be pending before the calls. Without it they would wait for a
			// semaphore that this same task holds and the test would hang.
			pending_signal sig;
			auto name = ucs2("BootOrder");
			u32 attr;
			unsigned long size = 0;
			EXPECT_EQ(efi.get_variable(name.data(), &kGlobal, &attr, &size, nullptr), EFI_ABORTED);
			efi_time_t tm;
			EXPECT_EQ(efi.get_time(&tm, nullptr), EFI_ABORTED);
		}
		up(&efi_runtime_lock);
	});
	// An aborted call must not have reached the firmware, nor have left its mark in the shared
	// work item.
	EXPECT_EQ(fw.calls, 0);
	EXPECT_EQ(efi_rts_work.efi_rts_id, EFI_NONE);
}

// Tries the version on both sides of the limit: 0x1ffff is the highest value with major version 1,
// and 0x20000 the lowest with 2.
TEST_F(Runtime, ServicesOfUefi2NeedRuntimeVersion2)
{
	const struct {
		unsigned int version;
		efi_status_t want;
	} cases[] = {{0x10000, EFI_UNSUPPORTED}, {0x1ffff, EFI_UNSUPPORTED}, {0x20000, EFI_SUCCESS}};
	for (const auto &c : cases) {
		efi.runtime_version = c.version;
		// fw.calls adds up over the whole test, so each version is judged by the difference.
		int before = fw.calls;
		run_in_task([&] {
			efi_capsule_header_t cap = {};
			efi_capsule_header_t *list[] = {&cap};
			u64 max = 0, a, b, m;
			int reset = -1;
			EXPECT_EQ(efi.query_capsule_caps(list, 1, &max, &reset), c.want) << std::hex << c.version;
			EXPECT_EQ(efi.update_capsule(list, 1, 0), c.want) << std::hex << c.version;
			EXPECT_EQ(efi.query_variable_info(7, &a, &b, &m), c.want) << std::hex << c.version;
			EXPECT_EQ(efi.query_variable_info_nonblocking(7, &a, &b, &m), c.want) << std::hex << c.version;
		});
		// Four services are called per version. Either all four reach the firmware or the refusal
		// comes before it is touched.
		EXPECT_EQ(fw.calls - before, c.want == EFI_SUCCESS ? 4 : 0) << std::hex << c.version;
	}
}

TEST_F(Runtime, NonBlockingCallsGiveUpWhileTheFirmwareIsBusy)
{
	std::string log;
	run_in_task([&] {
		auto name = ucs2("PanicRecord");
		const u8 data[] = {1};
		u64 a, b, m;
		// While this task holds the semaphore, a call that waited for it would hang, so coming
		// back at all shows that these wrappers only try.
		down(&efi_runtime_lock);
		EXPECT_EQ(efi.set_variable_nonblocking(name.data(), &kCrash, 7, 1, data), EFI_NOT_READY);
		EXPECT_EQ(efi.query_variable_info_nonblocking(7, &a, &b, &m), EFI_NOT_READY);
		// reset_system returns nothing, so the log is the one place where its failure can be seen.
		log = captured([] { efi.reset_system(EFI_RESET_COLD, EFI_SUCCESS, 0, nullptr); });
		up(&efi_runtime_lock);
		EXPECT_EQ(fw.calls, 0);
		// Free again: the call runs here, on the calling task.
		EXPECT_EQ(efi.set_variable_nonblocking(name.data(), &kCrash, 7, 1, data), EFI_SUCCESS);
		efi.reset_system(EFI_RESET_WARM, EFI_SUCCESS, 0, nullptr);
	});
	EXPECT_NE(log.find("efi: failed to invoke the reset_system() runtime service:\n"
			   "could not get exclusive access to the firmware\n"),
		  std::string::npos)
		<< log;
	EXPECT_EQ(fw.vars.size(), 1U);
	// Just the warm reset arrived. The cold one, asked for while the semaphore was held, was
	// dropped and not kept for later.
	EXPECT_EQ(fw.resets, (std::vector<int>{EFI_RESET_WARM}));
	EXPECT_EQ(host_efi_preemptible_calls, 0UL);
}

// Calls eleven wrappers twice with the services switched off. The 22 calls all fail with the same
// status, but the log holds 11 lines, as the second round stays silent.
TEST_F(Runtime, DisabledServicesGiveDeviceErrorAndWarnOncePerWrapper)
{
	clear_bit(EFI_RUNTIME_SERVICES, &efi.flags);
	std::string log = captured([&] {
		run_in_task([&] {
			for (int round = 0; round < 2; round++) {
				efi_time_t tm;
				efi_bool_t en, pend;
				u32 attr, count;
				unsigned long size = 0, nsize = 8;
				efi_char16_t name[4] = {};
				efi_guid_t g;
				u64 a, b, m;
				int reset;
				efi_capsule_header_t *list[] = {nullptr};
				EXPECT_EQ(efi.get_time(&tm, nullptr), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.set_time(&tm), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.get_wakeup_time(&en, &pend, &tm), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.set_wakeup_time(1, &tm), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.get_variable(name, &kGlobal, &attr, &size, nullptr), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.get_next_variable(&nsize, name, &g), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.set_variable(name, &kGlobal, 7, 0, nullptr), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.query_variable_info(7, &a, &b, &m), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.get_next_high_mono_count(&count), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.update_capsule(list, 1, 0), EFI_DEVICE_ERROR);
				EXPECT_EQ(efi.query_capsule_caps(list, 1, &m, &reset), EFI_DEVICE_ERROR);
			}
		});
	});
	EXPECT_EQ(count_of(log, "efi: EFI Runtime Services are disabled!\n"), 11U) << log;
	EXPECT_EQ(fw.calls, 0);
}

// Statuses without an errno of their own fall back to -EINVAL, such as EFI_NOT_READY and the last
// entry, a value with the error bit set that no named case matches.
TEST(EfiStatus, TranslatesToErrorNumbers)
{
	const struct {
		efi_status_t status;
		int err;
	} cases[] = {
		{EFI_SUCCESS, 0},	      {EFI_INVALID_PARAMETER, -EINVAL}, {EFI_OUT_OF_RESOURCES, -ENOSPC},
		{EFI_DEVICE_ERROR, -EIO},     {EFI_WRITE_PROTECTED, -EROFS},	{EFI_SECURITY_VIOLATION, -EACCES},
		{EFI_NOT_FOUND, -ENOENT},     {EFI_ABORTED, -EINTR},		{EFI_BUFFER_TOO_SMALL, -EINVAL},
		{EFI_NOT_READY, -EINVAL},     {EFI_UNSUPPORTED, -EINVAL},	{0x8000000000000010UL, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(efi_status_to_err(c.status), c.err) << std::hex << c.status;
}

// ---- The variable layer ----

// EDK II's own boot entries, as its store holds them after a first boot.
const char kBoot0001[] = "010000001600550045004600490020004d006900730063002000440065007600690063006500000002010c00d04103"
			 "0a000000000101060000027fff04004eac0881119f594d850ee21a522c59b2";
const char kConOut[] = "010414004b7d98d31a975f438caf4967eb627241030e13000000000000960000000000000801010"
		       "30a14006560a6df19b4d3119a2d0090273fc14d7fff0400";

// A load option: attributes, file-path length, a description and the path.
std::vector<u8> load_option(const std::string &desc, const std::vector<u8> &path, int claimed = -1)
{
	// claimed lets a test write a path length that does not match the data. With kEnd and 5 the
	// field says 5 while 4 bytes follow; the default of -1 writes the true size.
	u16 len = (u16)(claimed < 0 ? path.size() : claimed);
	std::vector<u8> out = {1, 0, 0, 0, (u8)len, (u8)(len >> 8)};
	for (char c : desc)
		out.insert(out.end(), {(u8)c, 0});
	// The description ends in a 16-bit zero, and the path starts right behind it. For "x" and kEnd
	// that makes 6 + 2 + 2 + 4 = 14 bytes.
	out.insert(out.end(), {0, 0});
	out.insert(out.end(), path.begin(), path.end());
	return out;
}

// The node that ends a device path: type, subtype and its own length of 4 in little-endian order.
const std::vector<u8> kEnd = {0x7f, 0xff, 4, 0};

// The rules hold for the global GUID and for names that match exactly or by four hex digits.
// BootXYZW and Boot000 do not match the pattern and pass with any data, as does Boot0001 under
// another GUID, while Boot00011 is refused even with good data. PlatformLang shows that bytes
// behind the terminator are not looked at.
TEST(EfiVarValidate, BootVariablesAreCheckedByTheirRules)
{
	std::vector<u8> boot1 = hex(kBoot0001), conout = hex(kConOut);
	const struct {
		const char *name;
		efi_guid_t guid;
		std::vector<u8> data;
		bool valid;
	} cases[] = {
		{"BootNext", kGlobal, {1, 0}, true},
		{"BootNext", kGlobal, {1, 0, 0}, false},
		{"BootNext", kGlobal, {1}, false},
		{"Timeout", kGlobal, {5, 0}, true},
		{"BootOrder", kGlobal, {0, 0, 1, 0}, true},
		{"BootOrder", kGlobal, {0, 0, 1}, false},
		{"Boot0001", kGlobal, boot1, true},
		{"Boot0001", kGlobal, load_option("x", {0x7f, 0xff, 4}), false},		  // 3-byte path
		{"Boot0001", kGlobal, load_option("x", kEnd), true},
		{"Boot0001", kGlobal, load_option("x", kEnd, 5), false},			  // path past the data
		{"Boot0001", kGlobal, std::vector<u8>(boot1.begin(), boot1.begin() + 7), false}, // under 8 bytes
		{"Boot0001", kGlobal, {1, 0, 0, 0, 4, 0, 'x', 0}, false},			  // unterminated text
		{"BootXYZW", kGlobal, {1}, true},
		{"Boot00011", kGlobal, boot1, false},
		{"Boot000", kGlobal, {1}, true},
		{"Driver00aF", kGlobal, load_option("d", kEnd), true},
		{"Boot0001", kOther, {1}, true},
		{"ConOut", kGlobal, conout, true},
		{"ConOut", kGlobal, std::vector<u8>(conout.begin(), conout.end() - 1), false},
		{"ConOut", kGlobal, {0x7f, 0xff, 4}, false},
		{"ConOut", kGlobal, {0x7f, 0xff, 3, 0}, false},
		{"ConOut", kGlobal, {0xff, 0xff, 4, 0}, true},
		{"ErrOutDev", kGlobal, kEnd, true},
		{"Lang", kGlobal, {'e', 'n', 'g', 0}, true},
		{"Lang", kGlobal, {}, false},
		{"Lang", kGlobal, {'e', 0x80, 0}, false},
		{"Lang", kGlobal, {'e', 'n', 'g'}, false},
		{"PlatformLang", kGlobal, {'e', 'n', 0, 0x80}, true},
		{"OsIndications", kGlobal, {1, 2, 3}, true},
		{"anything", kCrash, {}, true},
	};
	for (const auto &c : cases) {
		auto name = ucs2(c.name);
		EXPECT_EQ(efivar_validate(c.guid, name.data(), c.data.data(), c.data.size()), c.valid) << c.name;
	}
}

// The whole name counts: ConOut is on the list, but neither its prefix Con nor the longer ConOutX
// is. Under the crash GUID a free-form name is removable, and under an unrelated GUID even ConOut
// is not.
TEST(EfiVarValidate, RemovableVariables)
{
	const struct {
		efi_guid_t guid;
		const char *name;
		bool removable;
	} cases[] = {
		{kGlobal, "ConOut", true}, {kGlobal, "ConOutX", false}, {kGlobal, "Boot1234", true},
		{kGlobal, "Con", false},   {kCrash, "dump-1", true},	{kOther, "ConOut", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(efivar_variable_is_removable(c.guid, c.name, strlen(c.name)), c.removable) << c.name;
}

// Global because the instance is registered in one task, unregistered in another and also handed
// to efivars_unregister by the test that runs without a registration.
struct efivars test_efivars;
struct efivar_operations test_ops;

// Reports that there is room for any size, so the space check does not get in the way of the
// writes under test.
efi_status_t store_ok(u32, unsigned long, bool) { return EFI_SUCCESS; }

class EfiVars : public Runtime {
public:
	struct list_head head;
	// Holds the entries for TearDown to free. Deleting an entry takes it off the list but must not
	// free it, or it would be freed twice.
	std::vector<struct efivar_entry *> owned;

	void SetUp() override
	{
		// Has to come first: the operations below are copied from the efi object, which the base
		// fixture sets up.
		Runtime::SetUp();
		INIT_LIST_HEAD(&head);
		test_ops = {efi.get_variable, efi.get_next_variable, efi.set_variable, efi.set_variable_nonblocking,
			    store_ok};
		run_in_task([] { ASSERT_EQ(efivars_register(&test_efivars, &test_ops, nullptr), 0); });
	}
	void TearDown() override
	{
		// The instance is unregistered before the entries are freed and before the base fixture
		// puts the flags back.
		run_in_task([] { EXPECT_EQ(efivars_unregister(&test_efivars), 0); });
		for (auto *e : owned)
			kfree(e);
		Runtime::TearDown();
	}
	struct efivar_entry *entry(const std::string &name, const efi_guid_t &guid)
	{
		// The zeroed memory supplies the terminator of the name, so only the characters are
		// copied. The entry is not on a list yet; the tests add it where they need it.
		auto *e = (struct efivar_entry *)kzalloc(sizeof(struct efivar_entry), GFP_KERNEL);
		for (size_t i = 0; i < name.size(); i++)
			e->var.VariableName[i] = (efi_char16_t)name[i];
		e->var.VendorGuid = guid;
		owned.push_back(e);
		return e;
	}
	// Walks the list without a lock, which is enough here because nothing else changes it during
	// the test.
	size_t listed()
	{
		size_t n = 0;
		struct list_head *p;
		list_for_each(p, &head)
			n++;
		return n;
	}
};

TEST_F(EfiVars, DeletingAVariableTheFirmwareNoLongerHasStillUnlinksIt)
{
	auto *gone = entry("Gone", kOther), *kept = entry("Kept", kOther);
	// Just one of the two variables exists in the firmware, so deleting the other one gets "not
	// found" from it.
	fw.add(u"Kept", kOther, 7, {1});
	run_in_task([&] {
		ASSERT_EQ(efivar_entry_add(gone, &head), 0);
		ASSERT_EQ(efivar_entry_add(kept, &head), 0);
		// The variable is gone either way, so "not found" counts as success and the entry leaves
		// the list.
		EXPECT_EQ(efivar_entry_delete(gone), 0);
		EXPECT_EQ(listed(), 1U);
		fw.set_status = EFI_WRITE_PROTECTED;
		// On a real error the variable still exists, so its entry must stay listed; the retry
		// below then removes both.
		EXPECT_EQ(efivar_entry_delete(kept), -EROFS);
		EXPECT_EQ(listed(), 1U);
		fw.set_status = EFI_SUCCESS;
		EXPECT_EQ(efivar_entry_delete(kept), 0);
		EXPECT_EQ(listed(), 0U);
	});
	EXPECT_TRUE(fw.vars.empty());
}

// Global, since the work function gets nothing but the work item to find its state by.
int count_work_runs;
void count_work(struct work_struct *) { count_work_runs++; }

// Passed through the void pointer of the scan callback, which cannot capture the fixture.
struct scan_state {
	EfiVars *t;
	std::vector<std::string> seen;
};

TEST_F(EfiVars, AScanMeetingADuplicateWarnsAndStopsTheRescanWorkerForGood)
{
	fw.add(u"A", kOther, 7, {1});
	fw.add(u"B", kOther, 7, {2});
	// Puts a counter in the place of the rescan, so the test sees whether the worker runs without
	// running a real rescan.
	INIT_WORK(&efivar_work, count_work);
	// Shows first that the worker does run, so that a count still at 1 later on means it was
	// stopped. flush_work waits for it to finish.
	run_in_task([] {
		efivar_run_worker();
		flush_work(&efivar_work);
	});
	EXPECT_EQ(count_work_runs, 1);
	// Makes the firmware report A once more after B, which would otherwise keep the scan going
	// round.
	fw.repeat_first = true;
	static scan_state st;
	st = {this, {}};
	std::string log = captured([&] {
		run_in_task([&] {
			int err = efivar_init(
				[](efi_char16_t *name, efi_guid_t guid, unsigned long size, void *data) {
					auto *s = (scan_state *)data;
					std::string n;
					// size is in bytes and includes the terminator, hence half as many characters
					// at most. A one-letter name arrives with size 4.
					for (unsigned long i = 0; i < size / 2 && name[i]; i++)
						n += (char)name[i];
					s->seen.push_back(n + ":" + std::to_string(size));
					struct efivar_entry *e = s->t->entry(n, guid);
					// Listing the entry is what lets a later repeat of the name be recognised.
					return efivar_entry_add(e, &s->t->head);
				},
				&st, true, &head);
			// The duplicate ends the scan but is not an error for the caller, who keeps what was
			// found until then.
			EXPECT_EQ(err, 0);
			efivar_run_worker();
			flush_work(&efivar_work);
		});
	});
	// The repeated A is not among the names, so the duplicate was caught before the callback got
	// it.
	EXPECT_EQ(st.seen, (std::vector<std::string>{"A:4", "B:4"}));
	EXPECT_NE(log.find("efivars: duplicate variable: A-11111111-2222-3333-4455-66778899aabb\n"), std::string::npos)
		<< log;
	EXPECT_EQ(count_work_runs, 1) << "the rescan ran after the duplicate";
	// The semaphore was left as the scan found it: the layer still works.
	run_in_task([&] { EXPECT_EQ(efivar_entry_iter_begin(), 0); });
	// Gives back what the task above took. A semaphore may be released by another context than the
	// one that took it.
	efivar_entry_iter_end();
}

TEST_F(EfiVars, AWriteThatDeletesTheVariableTakesItsEntryOff)
{
	auto *e = entry("PanicRecord", kCrash);
	// The firmware accepts the write and drops the variable, so the size query that follows the
	// write finds nothing.
	fw.delete_on_write = true;
	fw.add(u"PanicRecord", kCrash, 7, {9});
	run_in_task([&] {
		ASSERT_EQ(efivar_entry_add(e, &head), 0);
		unsigned long size = 1;
		bool set = false;
		const u8 data[] = {3};
		EXPECT_EQ(efivar_entry_set_get_size(e, 7, &size, data, &set), -ENOENT);
		// set tells the two halves apart: the write went through, and -ENOENT comes from reading
		// the size back.
		EXPECT_TRUE(set);
		EXPECT_EQ(listed(), 0U);
	});
}

TEST_F(EfiVars, SetGetSizeReadsBackAndRefusesInvalidBootVariables)
{
	auto *boot = entry("BootNext", kGlobal);
	run_in_task([&] {
		unsigned long size = 3;
		// Starts as true, so the check after the refused write shows that the function clears it.
		bool set = true;
		const u8 three[] = {1, 0, 0};
		EXPECT_EQ(efivar_entry_set_get_size(boot, 7, &size, three, &set), -EINVAL);
		EXPECT_FALSE(set);
		// The same buffer with one byte less is a valid BootNext, which shows that the length
		// alone caused the refusal.
		size = 2;
		EXPECT_EQ(efivar_entry_set_get_size(boot, 7, &size, three, &set), 0);
		EXPECT_TRUE(set);
		// size is an output as well: after the write it holds the size the firmware reports.
		EXPECT_EQ(size, 2UL);
		unsigned long got = 0;
		EXPECT_EQ(efivar_entry_size(boot, &got), 0);
		EXPECT_EQ(got, 2UL);
		// A second entry of the same name is refused while the first is listed.
		ASSERT_EQ(efivar_entry_add(boot, &head), 0);
		auto *dup = entry("BootNext", kGlobal);
		// The duplicate check needs a list to search. The same write with a null list goes through
		// on the next line, although the name is taken.
		EXPECT_EQ(efivar_entry_set(dup, 7, 2, three, &head), -EEXIST);
		EXPECT_EQ(efivar_entry_set(dup, 7, 2, three, nullptr), 0);
		EXPECT_EQ(efivar_entry_set_safe(dup->var.VariableName, kGlobal, 7, false, 2, three), 0);
	});
}

TEST_F(EfiVars, IterationStopsAndContinuesAfterTheEntryItStoppedAt)
{
	run_in_task([&] {
		for (const char *n : {"A", "B", "C"})
			ASSERT_EQ(efivar_entry_add(entry(n, kOther), &head), 0);
		// Added at the front: the list holds C, B, A.
		static std::string order;
		// The string is static so that visit can use it without a capture, as it has to convert to
		// a function pointer. It is emptied because a static outlives a run.
		order.clear();
		auto visit = [](struct efivar_entry *e, void *data) {
			order += (char)e->var.VariableName[0];
			// A nonzero return stops the walk and is passed on as its result.
			return e->var.VariableName[0] == *(const char *)data ? 1 : 0;
		};
		// Null starts at the head of the list. After a stop it holds the entry reached, and the
		// next call goes on behind that.
		struct efivar_entry *prev = nullptr;
		// The __ variant does not lock by itself, so begin and end enclose the three walks
		// together.
		ASSERT_EQ(efivar_entry_iter_begin(), 0);
		char stop = 'B';
		// Visits C and B and stops there with prev at B.
		EXPECT_EQ(__efivar_entry_iter(visit, &head, &stop, &prev), 1);
		ASSERT_NE(prev, nullptr);
		stop = 'Z';
		// No name matches Z, so this walk visits A and reaches the end. The one after it has
		// nothing left to visit, and the order stays at "CBA".
		EXPECT_EQ(__efivar_entry_iter(visit, &head, &stop, &prev), 0);
		EXPECT_EQ(__efivar_entry_iter(visit, &head, &stop, &prev), 0);
		efivar_entry_iter_end();
		EXPECT_EQ(order, "CBA");
	});
}

// Depends on the fixtures before it having unregistered their instance. The list head is not even
// initialised, as the refusal must come before it is touched.
TEST(EfiVarsUnregistered, OperationsNeedARegisteredInstance)
{
	// There is no fixture here to bring up the machine that run_in_task needs.
	vfs_test::machine_up();
	struct efivar_entry e = {};
	struct list_head head;
	run_in_task([&] {
		EXPECT_EQ(efivar_init(nullptr, nullptr, false, &head), -EFAULT);
		EXPECT_EQ(__efivar_entry_delete(&e), -EINVAL);
		EXPECT_EQ(efivar_entry_set(&e, 7, 0, nullptr, nullptr), -EINVAL);
		EXPECT_EQ(efivar_entry_set_safe(e.var.VariableName, kOther, 7, true, 0, nullptr), -EINVAL);
		EXPECT_EQ(efivars_unregister(&test_efivars), -EINVAL);
		EXPECT_EQ(efivars_kobject(), nullptr);
	});
}

// ---- Capsules ----

TEST_F(Runtime, CapsuleFlagsOutsideTheTwoAcceptedAreRefusedBeforeAnyFirmwareCall)
{
	// The bits 0x10000 and 0x20000 are accepted alone or together. A different bit is refused,
	// also when it stands next to an accepted one.
	const struct {
		u32 flags;
		int want;
	} cases[] = {
		{0x00040000, -EINVAL}, {0x00010001, -EINVAL}, {0x00010000, 0}, {0x00020000, 0}, {0x00030000, 0},
	};
	for (const auto &c : cases) {
		int before = fw.calls;
		run_in_task([&] {
			int reset = -1;
			EXPECT_EQ(efi_capsule_supported(kOther, c.flags, 100, &reset), c.want) << std::hex << c.flags;
		});
		// A refused flag costs no firmware call, an accepted one exactly one query.
		EXPECT_EQ(fw.calls - before, c.want ? 0 : 1) << std::hex << c.flags;
	}
}

TEST_F(Runtime, ACapsuleLargerThanTheFirmwareTakesIsRefused)
{
	// The limit itself still fits; one byte more does not.
	fw.capsule_max = 4096;
	run_in_task([] {
		int reset;
		EXPECT_EQ(efi_capsule_supported(kOther, 0, 4096, &reset), 0);
		EXPECT_EQ(efi_capsule_supported(kOther, 0, 4097, &reset), -ENOSPC);
	});
	// Now the query itself fails, and even a 1-byte capsule gets the error translated from the
	// firmware's status.
	fw.caps_status = EFI_OUT_OF_RESOURCES;
	run_in_task([] {
		int reset;
		EXPECT_EQ(efi_capsule_supported(kOther, 0, 1, &reset), -ENOSPC);
	});
}

TEST(CapsuleLists, ListPagesHold255DescriptorsAndAContinuation)
{
	const struct {
		unsigned long pages, lists;
	} cases[] = {{1, 1}, {255, 1}, {256, 2}, {510, 2}, {511, 3}};
	// A list page has 256 descriptors, and the last one is kept for the link or the end mark. So
	// 255 pages fit one list and 256 need a second.
	for (const auto &c : cases)
		EXPECT_EQ(efi_capsule_block_lists(c.pages), c.lists) << c.pages;

	// 255 * 4096 + 1 bytes in page-aligned pages: 256 pages, two lists.
	std::vector<phys_addr_t> pages(256);
	// Leaves a gap between neighbouring pages, so an implementation that merged or computed
	// addresses would be caught.
	for (size_t i = 0; i < pages.size(); i++)
		pages[i] = 0x80000000 + i * 0x2000;
	std::vector<efi_capsule_block_desc_t> l0(256), l1(256);
	// The fill pattern makes descriptors that were not written recognisable afterwards.
	memset(l0.data(), 0xa5, l0.size() * sizeof(l0[0]));
	memset(l1.data(), 0xa5, l1.size() * sizeof(l1[0]));
	efi_capsule_block_desc_t *lists[] = {l0.data(), l1.data()};
	phys_addr_t list_phys[] = {0x90000000, 0x90001000};
	efi_capsule_fill_lists(lists, list_phys, 2, pages.data(), 1044481);
	for (int i = 0; i < 255; i++) {
		EXPECT_EQ(l0[i].length, 4096U) << i;
		EXPECT_EQ(l0[i].data, 0x80000000U + i * 0x2000U) << i;
	}
	// Length 0 with an address is a continuation: the last slot of the first list leads to the
	// physical address of the second.
	EXPECT_EQ(l0[255].length, 0U);
	EXPECT_EQ(l0[255].data, 0x90001000U);
	// The last page holds the one byte left over from 255 full pages. Its address is 0x80000000 +
	// 255 * 0x2000 = 0x801fe000.
	EXPECT_EQ(l1[0].length, 1U);
	EXPECT_EQ(l1[0].data, 0x801fe000U);
	// Length 0 with address 0 ends the chain.
	EXPECT_EQ(l1[1].length, 0U);
	EXPECT_EQ(l1[1].data, 0U);
	EXPECT_EQ(l1[2].length, 0xa5a5a5a5a5a5a5a5U) << "written past the end of the list";
}

TEST(CapsuleLists, AnImageStartingInsideAPageGetsTheRestOfThatPage)
{
	phys_addr_t pages[] = {0x80000800, 0x80005000};
	std::vector<efi_capsule_block_desc_t> l0(256);
	efi_capsule_block_desc_t *lists[] = {l0.data()};
	phys_addr_t list_phys[] = {0x90000000};
	// The first page starts at offset 0x800 and so holds 0x1000 - 0x800 = 0x800 bytes. One byte of
	// the 0x801 is left for the second page.
	efi_capsule_fill_lists(lists, list_phys, 1, pages, 0x801);
	EXPECT_EQ(l0[0].length, 0x800U);
	EXPECT_EQ(l0[1].length, 1U);
	EXPECT_EQ(l0[1].data, 0x80005000U);
	EXPECT_EQ(l0[2].length, 0U);
	EXPECT_EQ(l0[2].data, 0U);
}

TEST_F(Runtime, RebootModesMapToResetTypes)
{
	// Runs before any capsule is pending in this process (the capsule test comes after).
	int pending;
	// A pending capsule overrides the requested mode and would spoil the table below, so the test
	// stops here if there is one.
	ASSERT_FALSE(efi_capsule_pending(&pending));
	const struct {
		// A quirk of -1 leaves the choice to the mode; another value replaces it, as in the last
		// case, where a warm reboot becomes a shutdown.
		int mode, quirk, want;
	} cases[] = {
		{REBOOT_COLD, -1, EFI_RESET_COLD}, {REBOOT_HARD, -1, EFI_RESET_COLD}, {REBOOT_GPIO, -1, EFI_RESET_COLD},
		{REBOOT_WARM, -1, EFI_RESET_WARM}, {REBOOT_SOFT, -1, EFI_RESET_WARM}, {REBOOT_WARM, EFI_RESET_SHUTDOWN, EFI_RESET_SHUTDOWN},
	};
	for (const auto &c : cases) {
		efi_reboot_quirk_mode = c.quirk;
		fw.resets.clear();
		run_in_task([&] { efi_reboot(c.mode, nullptr); });
		EXPECT_EQ(fw.resets, (std::vector<int>{c.want})) << c.mode;
	}
	// The quirk is a global outside the fixture's care, so it is put back by hand.
	efi_reboot_quirk_mode = -1;
	// Without runtime services efi_reboot must return without asking for a reset. TearDown brings
	// the flag back.
	clear_bit(EFI_RUNTIME_SERVICES, &efi.flags);
	fw.resets.clear();
	run_in_task([] { efi_reboot(REBOOT_COLD, nullptr); });
	EXPECT_TRUE(fw.resets.empty());
}

// Capsule state lives for the whole process, as on the phone: one test walks it.
TEST_F(Runtime, PendingCapsulesDecideTheResetType)
{
	std::string log;
	run_in_task([&] {
		// Null is allowed for a caller that only wants to know whether a capsule is pending.
		EXPECT_FALSE(efi_capsule_pending(nullptr));
		auto *buf = (u8 *)kzalloc(8192, GFP_KERNEL);
		auto *cap = (efi_capsule_header_t *)buf;
		cap->guid = kOther;
		cap->headersize = 28;
		// 5000 bytes span two pages: 4096 in the first and 904 in the second, as the block list
		// below has to show.
		cap->imagesize = 5000;
		phys_addr_t pages[] = {virt_to_phys(buf), virt_to_phys(buf + 4096)};
		fw.capsule_reset = EFI_RESET_COLD;
		EXPECT_EQ(efi_capsule_update(cap, pages), 0);
		int reset = -1;
		EXPECT_TRUE(efi_capsule_pending(&reset));
		EXPECT_EQ(reset, EFI_RESET_COLD);
		ASSERT_EQ(fw.update_sg.size(), 1U);
		// The firmware was given a physical address, so it is translated back before the list is
		// read.
		auto *sg = (efi_capsule_block_desc_t *)phys_to_virt(fw.update_sg[0]);
		EXPECT_EQ(sg[0].length, 4096U);
		EXPECT_EQ(sg[1].length, 904U);
		EXPECT_EQ(sg[2].length, 0U);
		EXPECT_EQ(sg[2].data, 0U);

		// A capsule that wants a warm reset cannot join the pending cold one.
		fw.capsule_reset = EFI_RESET_WARM;
		log = captured([&] { EXPECT_EQ(efi_capsule_update(cap, pages), -EINVAL); });
		// Still a single update: the conflict was found before the capsule was handed to the
		// firmware.
		EXPECT_EQ(fw.update_sg.size(), 1U);

		// A warm reboot is asked for, but the pending capsule needs a cold one, so the reset type
		// is changed and the change is logged.
		log += captured([] { efi_reboot(REBOOT_WARM, "ignored"); });
		efi_reboot(REBOOT_COLD, nullptr);

		// Once the reboot chain ran, no capsule is taken, even one that would fit.
		fw.capsule_reset = EFI_RESET_COLD;
		// Calls the notifier directly in place of a real reboot. From here on the process takes no
		// more capsules, which is why this step comes last.
		EXPECT_EQ(efi_capsule_reboot_nb.notifier_call(&efi_capsule_reboot_nb, SYS_RESTART, nullptr), NOTIFY_DONE);
		log += captured([&] { EXPECT_EQ(efi_capsule_update(cap, pages), -EINVAL); });
		EXPECT_EQ(fw.update_sg.size(), 1U);
		kfree(buf);
	});
	// The first number is the type the new capsule wants, warm, and the one in brackets the
	// pending type, cold.
	EXPECT_NE(log.find("efi: Conflicting capsule reset type 1 (0).\n"), std::string::npos) << log;
	EXPECT_NE(log.find("efi: warm reset requested but pending capsule update requires cold reset... "
			   "Performing cold reset.\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("efi: Capsule update raced with reboot, aborting.\n"), std::string::npos) << log;
	// Both reboots ended in a cold reset, including the one that asked for warm.
	EXPECT_EQ(fw.resets, (std::vector<int>{EFI_RESET_COLD, EFI_RESET_COLD}));
}

// ---- The memory map ----

class MemMap : public ::testing::Test {
protected:
	// Firmware descriptors are larger than the record.
	struct desc {
		efi_memory_desc_t md;
		// Makes the array stride larger than the record, so a lookup that stepped by sizeof
		// instead of desc_size would read the wrong bytes.
		u64 pad;
	} map[3] = {};
	unsigned long saved_flags = efi.flags;
	// The map is global and is pointed at this fixture's own array, so it has to be put back
	// before the fixture goes away.
	struct efi_memory_map saved_map = efi.memmap;

	void SetUp() override
	{
		// Sixteen pages, so the region ends at 0x4000ffff and the next one follows without a gap.
		map[0].md = {EFI_CONVENTIONAL_MEMORY, 0, 0x40000000, 0, 16, EFI_MEMORY_WB};
		map[1].md = {EFI_RUNTIME_SERVICES_CODE, 0, 0x40010000, 0x20000000, 2, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
		// Lies below the other regions although it comes last, so lookups cannot count on a sorted
		// map.
		map[2].md = {EFI_MEMORY_MAPPED_IO, 0, 0x09000000, 0x20010000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC};
		efi.memmap.map = map;
		// Points one past the last descriptor.
		efi.memmap.map_end = map + 3;
		efi.memmap.desc_size = sizeof(desc);
		set_bit(EFI_MEMMAP, &efi.flags);
	}
	void TearDown() override
	{
		efi.flags = saved_flags;
		efi.memmap = saved_map;
	}
};

// Tries the first and last byte of regions and the bytes just outside them. An address that no
// descriptor covers gives -EINVAL as type, 0 as attributes and -ENOENT from the descriptor lookup.
TEST_F(MemMap, LookupsFindTheCoveringDescriptor)
{
	const struct {
		u64 addr;
		int type;
		u64 attr;
	} cases[] = {
		{0x40000000, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB},
		{0x4000ffff, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB},
		{0x40010000, EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB},
		{0x40011fff, EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB},
		{0x40012000, -EINVAL, 0},
		{0x3fffffff, -EINVAL, 0},
		{0x09000fff, EFI_MEMORY_MAPPED_IO, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(efi_mem_type(c.addr), c.type) << std::hex << c.addr;
		EXPECT_EQ(efi_mem_attributes(c.addr), c.attr) << std::hex << c.addr;
		efi_memory_desc_t md;
		EXPECT_EQ(efi_mem_desc_lookup(c.addr, &md), c.type < 0 ? -ENOENT : 0) << std::hex << c.addr;
		if (c.type >= 0)
			EXPECT_EQ((int)md.type, c.type);
	}
	EXPECT_EQ(efi_mem_desc_lookup(0x40000000, nullptr), -EINVAL);
	// Runtime virtual addresses lead back to their physical ones; others stay.
	EXPECT_EQ(efi_virt_to_phys_runtime(0x20001234), 0x40011234U);
	// The first address behind the two-page code region, so it comes back unchanged.
	EXPECT_EQ(efi_virt_to_phys_runtime(0x20002000), 0x20002000U);
	// Offset 0x10 into the region mapped at 0x20010000 gives 0x09000000 + 0x10.
	EXPECT_EQ(efi_virt_to_phys_runtime(0x20010010), 0x09000010U);
}

// Each lookup has its own answer to a missing map: -524, which is Linux's ENOTSUPP, then 0, which
// looks the same as an address without attributes, and -EINVAL.
TEST_F(MemMap, WithoutAMapLookupsAreNotSupported)
{
	clear_bit(EFI_MEMMAP, &efi.flags);
	std::string log = captured([] {
		EXPECT_EQ(efi_mem_type(0x40000000), -524);
		EXPECT_EQ(efi_mem_attributes(0x40000000), 0U);
		efi_memory_desc_t md;
		EXPECT_EQ(efi_mem_desc_lookup(0x40000000, &md), -EINVAL);
		EXPECT_EQ(efi_mem_desc_lookup(0x40000000, &md), -EINVAL);
	});
	// The descriptor lookup ran twice but the message appears once.
	EXPECT_EQ(count_of(log, "efi: EFI_MEMMAP is not enabled.\n"), 1U) << log;
}

// Known bits are shown in fixed columns. One unknown bit, such as 0x100, turns the whole attribute
// word into a hex number, and an unknown type is printed as its number without padding.
TEST(MemMapFormat, DescriptorsPrintTheirTypeAndAttributes)
{
	const struct {
		u32 type;
		u64 attr;
		const char *want;
	} cases[] = {
		{EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB,
		 "[Runtime Code       |RUN|  |  |  |  |  |  |   |WB|  |  |  ]"},
		{EFI_CONVENTIONAL_MEMORY, 0xf | EFI_MEMORY_XP | EFI_MEMORY_RO | EFI_MEMORY_UCE,
		 "[Conventional Memory|   |  |  |XP|  |  |RO|UCE|WB|WT|WC|UC]"},
		{EFI_PERSISTENT_MEMORY, EFI_MEMORY_NV | EFI_MEMORY_MORE_RELIABLE | EFI_MEMORY_RP | EFI_MEMORY_WP,
		 "[Persistent Memory  |   |MR|NV|  |RP|WP|  |   |  |  |  |  ]"},
		{15, EFI_MEMORY_UC, "[type=15|   |  |  |  |  |  |  |   |  |  |  |UC]"},
		{EFI_MEMORY_MAPPED_IO, EFI_MEMORY_RUNTIME | 0x100, "[Memory Mapped I/O  |attr=0x8000000000000100]"},
	};
	for (const auto &c : cases) {
		efi_memory_desc_t md = {};
		md.type = c.type;
		md.attribute = c.attr;
		// The column form takes 59 characters and the terminator, so 64 bytes hold it.
		char buf[64];
		EXPECT_STREQ(efi_md_typeattr_format(buf, sizeof(buf), &md), c.want);
	}
}

} // namespace

namespace {

// "efi=" words: the debug flag and the runtime switch, each on its own and together; an
// empty value is refused. Turning runtime services off cannot be undone, so it comes last.
TEST(EfiOptions, WordsSetTheirEffects)
{
	unsigned long saved = efi.flags;
	clear_bit(EFI_DBG, &efi.flags);
	std::string log = captured([] {
		// The options are arrays and not literals, as the parser takes a writable string.
		char empty[] = "";
		EXPECT_EQ(parse_efi_cmdline(empty), -EINVAL);
		EXPECT_EQ(parse_efi_cmdline(nullptr), -EINVAL);
	});
	EXPECT_EQ(count_of(log, "efi: need at least one option\n"), 2U) << log;
	char unknown[] = "nosuchword,";
	// An unknown word is skipped without an error, and so is the empty one behind the comma.
	EXPECT_EQ(parse_efi_cmdline(unknown), 0);
	EXPECT_FALSE(efi_enabled(EFI_DBG));
	char debug[] = "debug";
	EXPECT_EQ(parse_efi_cmdline(debug), 0);
	EXPECT_TRUE(efi_enabled(EFI_DBG));
	EXPECT_FALSE(efi_runtime_disabled());
	// Cleared again so that the combined line below has to set it anew, which proves that the word
	// after the comma is parsed too.
	clear_bit(EFI_DBG, &efi.flags);
	char both[] = "noruntime,debug";
	EXPECT_EQ(parse_efi_cmdline(both), 0);
	EXPECT_TRUE(efi_enabled(EFI_DBG));
	EXPECT_TRUE(efi_runtime_disabled());
	efi.flags = saved;
}

} // namespace

namespace {

// The memory-attributes table over a memory map of two runtime regions: entries that fit a
// region go to the setter at the region's virtual offset; the rest are reported and skipped.
struct memattr_seen {
	// Copies of the descriptors in the order the setter received them.
	std::vector<efi_memory_desc_t> mds;
	// Counts from 1: with 2 the second call fails. The default of -1 matches no call.
	int fail_at = -1;
};
// The setter has no argument for a context, so the test leaves its record here before each run.
memattr_seen *seen_memattr;

int record_memattr(struct mm_struct *, efi_memory_desc_t *md)
{
	// Recorded before the result is decided, so the call that fails is counted as well.
	seen_memattr->mds.push_back(*md);
	return (int)seen_memattr->mds.size() == seen_memattr->fail_at ? -EIO : 0;
}

TEST(MemAttr, EntriesOutsideTheirRuntimeRegionAreReportedAndSkipped)
{
	vfs_test::machine_up();
	efi_memory_desc_t map[2] = {};
	// Two adjacent regions of four pages each, ending at 0x40013fff and 0x40017fff. Their virtual
	// addresses are not adjacent, so an offset taken from the wrong region would show.
	map[0] = {EFI_RUNTIME_SERVICES_CODE, 0, 0x40010000, 0x20000000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
	map[1] = {EFI_RUNTIME_SERVICES_DATA, 0, 0x40014000, 0x20010000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
	const efi_memory_desc_t entries[] = {
		{EFI_RUNTIME_SERVICES_CODE, 0, 0x40010000, 0, 1, EFI_MEMORY_RO},   // valid: text
		{EFI_RUNTIME_SERVICES_CODE, 0, 0x40011000, 0, 3, EFI_MEMORY_XP},   // valid: to the end
		{EFI_BOOT_SERVICES_DATA, 0, 0x40014000, 0, 1, EFI_MEMORY_XP},	    // wrong type
		{EFI_RUNTIME_SERVICES_DATA, 0, 0x40016000, 0, 3, EFI_MEMORY_XP},   // one page too many
		{EFI_RUNTIME_SERVICES_CODE, 0, 0x40014000, 0, 1, EFI_MEMORY_XP},   // deviates from its region
		{EFI_RUNTIME_SERVICES_DATA, 0, 0x40030000, 0, 1, EFI_MEMORY_XP},   // in no region
		{EFI_RUNTIME_SERVICES_DATA, 0, 0x40017000, 0, 1, EFI_MEMORY_XP},   // valid: last page
	};
	auto *tbl = (u8 *)kzalloc(4096, GFP_KERNEL);
	// The table lies in RAM as the resource tree describes it, which memremap consults.
	struct resource ram = {};
	// Rounded down to the page start, so the resource covers the whole page that holds the table.
	ram.start = virt_to_phys(tbl) & ~0xfffULL;
	ram.end = ram.start + 0xfff;
	ram.name = "System RAM";
	ram.flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
	// Version, number of entries and size of one entry; the entries follow directly behind this
	// header.
	efi_memory_attributes_table_t hdr = {1, (u32)ARRAY_SIZE(entries), sizeof(efi_memory_desc_t), 0};
	memcpy(tbl, &hdr, sizeof(hdr));
	memcpy(tbl + sizeof(hdr), entries, sizeof(entries));
	struct efi_memory_map saved_map = efi.memmap;
	unsigned long saved_flags = efi.flags, saved_tbl = efi.mem_attr_table;
	efi.memmap.map = map;
	efi.memmap.map_end = map + 2;
	efi.memmap.desc_size = sizeof(map[0]);
	set_bit(EFI_MEMMAP, &efi.flags);
	set_bit(EFI_MEM_ATTR, &efi.flags);
	// The table is given by physical address, as the firmware would pass it.
	efi.mem_attr_table = virt_to_phys(tbl);
	memattr_seen seen;
	seen_memattr = &seen;
	std::string log = captured([] { EXPECT_EQ(efi_memattr_apply_permissions(nullptr, record_memattr), 0); });
	// Three of the seven entries fit; the other four are skipped without ending the walk or
	// changing the result of 0.
	ASSERT_EQ(seen.mds.size(), 3U) << log;
	// The entries carry no virtual address of their own. It is the region's plus the distance from
	// its start: 0x40011000 gives 0x20001000, and 0x40017000, in the second region, gives
	// 0x20013000.
	EXPECT_EQ(seen.mds[0].virt_addr, 0x20000000U);
	EXPECT_EQ(seen.mds[1].virt_addr, 0x20001000U);
	EXPECT_EQ(seen.mds[2].virt_addr, 0x20013000U);
	// The setter gets the attributes of the table entry, not those of the region around it.
	EXPECT_EQ(seen.mds[2].attribute, EFI_MEMORY_XP);
	EXPECT_EQ(count_of(log, "efi: memattr: Entry type should be RuntimeServiceCode/Data\n"), 1U) << log;
	EXPECT_EQ(count_of(log, "efi: memattr: Entry covers multiple EFI memory map regions\n"), 1U) << log;
	EXPECT_EQ(count_of(log, "efi: memattr: Entry type deviates from EFI memory map region type\n"), 1U) << log;
	EXPECT_EQ(count_of(log, "efi: memattr: No matching entry found in the EFI memory map\n"), 1U) << log;
	// One detail line for each of the four skipped entries, besides the reason.
	EXPECT_EQ(count_of(log, "efi: memattr: ! 0x"), 4U) << log;
	// A setter's error ends the walk with it.
	seen.mds.clear();
	seen.fail_at = 2;
	log = captured([] { EXPECT_EQ(efi_memattr_apply_permissions(nullptr, record_memattr), -EIO); });
	// The third valid entry is not reached after the second one failed.
	EXPECT_EQ(seen.mds.size(), 2U);
	EXPECT_NE(log.find("efi: memattr: Error updating mappings, skipping subsequent md's\n"), std::string::npos);
	efi.memmap = saved_map;
	efi.flags = saved_flags;
	efi.mem_attr_table = saved_tbl;
	// The resource is a local variable, so it must leave the global tree before the function
	// returns.
	release_resource(&ram);
	kfree(tbl);
}

} // namespace
