// Build-id records of a running program (usr/build_id_spin.c) whose memory map the suite
// borrows: built with a build-id note, the records of an address in its code are valid,
// with the id llvm-readelf printed for the file and the file offset its program headers
// give; built without the note, they are the address itself.
#include <ombri/bpf.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/mm_struct.h>
#include <ombri/perf_event.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <uapi/ombri/elf.h>

#include <asm/ptrace.h>

#include "../../../fs/tests/exec_program.h"

extern "C" char spin_id[], spin_id_end[], spin_plain[], spin_plain_end[], spin_id_hex[];
__asm__(".section .rodata\n"
	".balign 16\n"
	"spin_id:\n"
	".incbin \"" OMBRI_USR_DIR "/build_id_spin.buildid.a64.exec\"\n"
	"spin_id_end:\n"
	".balign 16\n"
	"spin_plain:\n"
	".incbin \"" OMBRI_USR_DIR "/build_id_spin.a64.exec\"\n"
	"spin_plain_end:\n"
	"spin_id_hex:\n"
	".incbin \"" OMBRI_USR_DIR "/build_id_spin.buildid.hex\"\n"
	".byte 0\n"
	".previous\n");

namespace {

// The file offset of a code address, from the program headers of the image.
u64 file_offset(const char *image, u64 addr)
{
	Elf64_Ehdr ehdr;
	memcpy(&ehdr, image, sizeof(ehdr));
	for (unsigned i = 0; i < ehdr.e_phnum; i++) {
		Elf64_Phdr phdr;
		memcpy(&phdr, image + ehdr.e_phoff + i * sizeof(phdr), sizeof(phdr));
		if (phdr.p_type == PT_LOAD && addr >= phdr.p_vaddr && addr < phdr.p_vaddr + phdr.p_memsz)
			return addr - phdr.p_vaddr + phdr.p_offset;
	}
	return ~0ULL;
}

void records_of(struct ktest *t, const char *path, const char *start, const char *end, bool with_id)
{
	exec_program::run *r = exec_program::start_image(path, start, end);
	if (!(r != nullptr)) {
		ktest_fail(t, __FILE__, __LINE__, "the program did not start");
		return;
	}
	for (int i = 0; i < 5000 && exec_program::peek(r, 0) != 1; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, exec_program::peek(r, 0), 1u);
	u64 addr = exec_program::peek(r, 8);
	struct task_struct *task = find_get_task_by_vpid(r->pid);
	if (!(task != nullptr)) {
		ktest_fail(t, __FILE__, __LINE__, "no such task");
		return;
	}
	struct mm_struct *mm = get_task_mm(task);
	if (!(mm != nullptr)) {
		ktest_fail(t, __FILE__, __LINE__, "the task has no memory map");
		return;
	}

	struct bpf_stack_build_id rec[2];
	memset(rec, 0x5a, sizeof(rec));
	KTEST_EXPECT_EQ(t, get_callchain_buffers(sysctl_perf_event_max_stack), 0);
	struct pt_regs regs = {};
	regs.pc = addr;
	// The suite reads the program's memory map as the program's own context would.
	struct mm_struct *saved = current->mm;
	current->mm = mm;
	preempt_disable();
	long n = (long)bpf_get_stack((u64)(uintptr_t)&regs, (u64)(uintptr_t)rec, sizeof(rec),
				     BPF_F_USER_STACK | BPF_F_USER_BUILD_ID, 0);
	preempt_enable();
	current->mm = saved;
	put_callchain_buffers();
	mmput(mm);
	put_task_struct(task);

	KTEST_EXPECT_EQ(t, n, 32);
	if (with_id) {
		KTEST_EXPECT_EQ(t, rec[0].status, BPF_STACK_BUILD_ID_VALID);
		char hex[2 * BPF_BUILD_ID_SIZE + 1];
		for (int i = 0; i < BPF_BUILD_ID_SIZE; i++)
			snprintf(hex + 2 * i, 3, "%02x", rec[0].build_id[i]);
		if (strcmp(hex, spin_id_hex))
			ktest_fail(t, __FILE__, __LINE__, "build id %s, llvm-readelf says %s", hex, spin_id_hex);
		KTEST_EXPECT_EQ(t, rec[0].offset, file_offset(start, addr));
		KTEST_EXPECT_EQ(t, strlen(spin_id_hex), 40u);
	} else {
		KTEST_EXPECT_EQ(t, rec[0].status, BPF_STACK_BUILD_ID_IP);
		KTEST_EXPECT_EQ(t, rec[0].ip, addr);
		KTEST_EXPECT_EQ(t, rec[0].build_id[0], 0);
	}
	KTEST_EXPECT_EQ(t, rec[1].status, BPF_STACK_BUILD_ID_EMPTY);

	// Stop it, and reap it.
	u64 stop = 1;
	loff_t pos = 16;
	kernel_write(r->results_file, &stop, sizeof(stop), &pos);
	exec_program::results out;
	KTEST_EXPECT_EQ(t, exec_program::finish_image(r, &out), 0);
	KTEST_EXPECT_EQ(t, out.slot(0), 2);
}

void valid_records(struct ktest *t) { records_of(t, "/build_id_spin.id", spin_id, spin_id_end, true); }

void address_records(struct ktest *t) { records_of(t, "/build_id_spin", spin_plain, spin_plain_end, false); }

const struct ktest_case bpf_build_id_cases[] = {
	KTEST_CASE(valid_records),
	KTEST_CASE(address_records),
	{},
};

} // namespace

KTEST_SUITE(bpf_build_id, bpf_build_id_cases);
