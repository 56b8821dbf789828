// User-space probes on a real program (usr/uprobe_target.c): a test consumer counts hits
// and copies the registers, and the program's own runs show what the probed task saw. The
// probed places are the program's up_ labels, read by llvm-nm at build time and turned
// into file offsets through the executable's program headers; llvm-objdump holds each label
// to its class (kernel.events.tests.uprobe_places).
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kstrtox.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/uprobes.h>
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/signal.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/lib/routine_mode.h"
#include "../../../usr/uprobe_target_slots.h"
#include "uprobe_program.h"
#include "uprobe_target_syms.h"

// Embeds the A64 and A32 builds of the probed program, installs them as files and probes them
// while they run as real processes. A case turns a label into a file offset, registers a
// test_consumer there, starts the program in a mode and compares the consumer's hits and registers
// with the result slots the program wrote. The probe belongs to the inode, so it reaches every
// process that maps the file, whether it started before or after registration. Consumers mostly
// live on the stack of their case and must be unregistered before it returns. The installed file,
// the two result sets and the consumer array are shared between cases.
KTEST_INCBIN(uprobe_target_a64, OMBRI_USR_DIR "/uprobe_target.a64.exec");
KTEST_INCBIN(uprobe_target_a32, OMBRI_USR_DIR "/uprobe_target.a32.exec");

namespace {

constexpr const char *kPath = "/uprobe_target";

// Works for the A64 image only; a label outside the file's loaded bytes gives -1, which is why
// callers can test the result for being above 0.
loff_t file_offset(unsigned long vaddr) { return uprobe_program::file_offset(uprobe_target_a64, vaddr); }

// The uprobe core knows only the embedded uc; the handlers get back to the whole record with
// container_of. Fields left at zero switch their feature off, so a case sets just those it needs
// after consumer_init.
struct test_consumer {
	struct uprobe_consumer uc;
	// Atomic because threads and processes on different CPUs can hit the same probe at once. The
	// register copies below are plain and hold the latest hit only.
	atomic_t hits, ret_hits;
	struct pt_regs regs, ret_regs;
	unsigned long ret_func;
	// Answer UPROBE_HANDLER_REMOVE on the first hit only, and remember who hit.
	bool remove_first;
	// Doubles as the mark that a removal was already answered, so remove_pid gets one such answer.
	pid_t removed_in;
	// A signal the handler sends the probed task, so that it is pending during the step.
	int send;
	// Hits by process, and the process whose hit answers UPROBE_HANDLER_REMOVE.
	pid_t pid_a, pid_b;
	// Counted only once pid_a and pid_b are set, so hits from before that are in hits alone.
	atomic_t hits_a, hits_b;
	pid_t remove_pid;
	int hits_a_at_removal;
};

// Runs in the probed task, so current is the process that hit. The order matters: the hit is added
// to hits_a before the removal branch takes its snapshot, so the snapshot includes the hit that
// asks for removal.
int handler(struct uprobe_consumer *self, struct pt_regs *regs)
{
	auto *c = container_of(self, test_consumer, uc);
	c->regs = *regs;
	if (c->send)
		send_sig(c->send, current, 0);
	if (c->pid_a && current->tgid == READ_ONCE(c->pid_a))
		atomic_inc(&c->hits_a);
	if (c->pid_b && current->tgid == READ_ONCE(c->pid_b))
		atomic_inc(&c->hits_b);
	if (c->remove_pid && current->tgid == READ_ONCE(c->remove_pid) && !c->removed_in) {
		// Stored before removed_in, because the test waits for removed_in and then compares
		// against this number.
		c->hits_a_at_removal = atomic_read(&c->hits_a);
		WRITE_ONCE(c->removed_in, current->tgid);
		// This branch returns before the common increment further down, so it counts its hit
		// itself.
		atomic_inc(&c->hits);
		return UPROBE_HANDLER_REMOVE;
	}
	// The increment and the test are one atomic step, so with several tasks hitting at once
	// exactly one of them sees 1 and answers removal.
	if (atomic_inc_return(&c->hits) == 1 && c->remove_first) {
		c->removed_in = current->tgid;
		return UPROBE_HANDLER_REMOVE;
	}
	return 0;
}

// Called when the probed function returns: func is the function's entry address, while the
// registers are those of the return, with the result in x0.
int ret_handler(struct uprobe_consumer *self, unsigned long func, struct pt_regs *regs)
{
	auto *c = container_of(self, test_consumer, uc);
	c->ret_regs = *regs;
	c->ret_func = func;
	atomic_inc(&c->ret_hits);
	return 0;
}

// Without with_return the ret_handler stays null and only the entry is probed. Clearing the whole
// record also resets the counters of a consumer that is used again.
void consumer_init(test_consumer *c, bool with_return = false)
{
	memset(c, 0, sizeof(*c));
	c->uc.handler = handler;
	if (with_return)
		c->uc.ret_handler = ret_handler;
}

// Opened once and kept open, so all A64 cases register on the same inode.
struct file *installed;

// Installs the program on first use. On a failed open it sets installed back to null, so that no
// later call takes the error pointer for a file; callers have to check for null because
// KTEST_EXPECT does not leave the function.
struct inode *target_inode(struct ktest *t)
{
	if (!installed) {
		KTEST_EXPECT_EQ(t, exec_program::install(kPath, uprobe_target_a64, (size_t)(uprobe_target_a64_end - uprobe_target_a64)), 0);
		installed = filp_open(kPath, O_RDONLY, 0);
		KTEST_EXPECT(t, !IS_ERR(installed));
		if (IS_ERR(installed)) {
			installed = nullptr;
			return nullptr;
		}
	}
	return file_inode(installed);
}

// Starts an installed program in a mode; null when it could not be started.
exec_program::run *start_mode(const char *path, u64 mode)
{
	// On success the record passes to the caller, who hands it to finish_image, directly or
	// through stop_waiting; when the start fails it is freed here.
	auto *r = static_cast<exec_program::run *>(kzalloc(sizeof(exec_program::run), GFP_KERNEL));
	if (!r)
		return nullptr;
	// The program gets its mode as hex digits without a 0x prefix.
	snprintf(r->mode_arg, sizeof(r->mode_arg), "%llx", (unsigned long long)mode);
	r->image_argv[0] = path;
	r->image_argv[1] = r->mode_arg;
	r->path = path;
	r->argv = r->image_argv;
	if (exec_program::start(r))
		return r;
	kfree(r);
	return nullptr;
}

// Runs the installed program in a mode; the wait status, or -1.
int run_mode(exec_program::results *out, u64 mode) { return exec_program::finish_image(start_mode(kPath, mode), out); }

// Ends a UT_WAIT run and reaps it.
void stop_waiting(struct ktest *t, exec_program::run *r)
{
	KTEST_EXPECT(t, r != nullptr);
	if (!r)
		return;
	s64 done = 1;
	// kernel_write wants a byte position, so the slot number is multiplied by the 8 bytes of a
	// slot. The program watches this slot in its results file and ends when it turns nonzero.
	loff_t pos = UT_S_DONE * sizeof(s64);
	kernel_write(r->results_file, &done, sizeof(done), &pos);
	exec_program::results out;
	KTEST_EXPECT_EQ(t, exec_program::finish_image(r, &out), 0);
}

// Sleeps one tick between tries, 20000 at most, so a condition that never comes true fails the
// case instead of hanging it. The last call catches a change made during the final sleep.
template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 20000; i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return cond();
}

// One probed label, with the answer registration gives while a process has the file mapped.
struct place {
	const char *name;
	unsigned long vaddr;
	int want; // what registering there gives
};

// One name gives both the text for failure messages and the address constant, so the two cannot
// drift apart.
#define PLACE(sym, want) {#sym, UT_SYM_up_##sym, want}
// The order has to be that of the UT_ routine numbers: the same index picks the label here, the
// consumer and the routine's block of result words. An entry out of place would compare one
// routine's words under another's name.
const place kPlaces[UT_ROUTINES] = {
	PLACE(adrp, 0),    PLACE(adr, 0),      PLACE(b, 0),        PLACE(bl, 0),    PLACE(bcond, 0),
	PLACE(cbz_w, 0),   PLACE(cbz_x, 0),    PLACE(cbnz_w, 0),   PLACE(cbnz_x, 0), PLACE(tbz, 0),
	PLACE(tbnz, 0),    PLACE(br, 0),       PLACE(blr, 0),      PLACE(ret, 0),    PLACE(ldr_w, 0),
	PLACE(ldr_x, 0),   PLACE(ldrsw, 0),    PLACE(nop, 0),      PLACE(add, 0),    PLACE(ldxr, -EINVAL),
	PLACE(daif, -EINVAL), PLACE(tpidr, 0),
};

exec_program::results plain, probed;
test_consumer consumers[UT_ROUTINES];

void probed_runs_match_the_unprobed_one(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	// The reference run has to come before any probe is registered, since it shows what the
	// program computes undisturbed.
	KTEST_EXPECT_EQ(t, run_mode(&plain, UT_RUN), 0);

	// With no process running the file, registration decodes nothing yet: the refusals
	// come at the first mapping. A program already mapping it refuses at once.
	for (unsigned i = 0; i < UT_ROUTINES; i++) {
		consumer_init(&consumers[i]);
		loff_t off = file_offset(kPlaces[i].vaddr);
		KTEST_EXPECT(t, off > 0);
		// Even the two places marked -EINVAL are accepted here, because their instruction is
		// looked at only when a process maps the file.
		KTEST_EXPECT_EQ(t, uprobe_register(inode, off, &consumers[i].uc), 0);
	}
	KTEST_EXPECT_EQ(t, run_mode(&probed, UT_RUN), 0);
	for (unsigned i = 0; i < UT_ROUTINES; i++) {
		// An accepted place is run once and must give one hit: nop has want 0, so 1 hit is
		// expected; ldxr has want -EINVAL, so 0.
		int hits = atomic_read(&consumers[i].hits);
		// A refused instruction never got its breakpoint.
		int want = kPlaces[i].want || i == UT_DAIF ? 0 : 1;
		if (hits != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d hits, expected %d", kPlaces[i].name, hits, want);
		// The handler must see the address of the probed instruction itself, not that of a copy
		// stepped elsewhere.
		if (want && consumers[i].regs.pc != kPlaces[i].vaddr)
			ktest_fail(t, __FILE__, __LINE__, "%s: the handler saw pc %llx", kPlaces[i].name,
				   (unsigned long long)consumers[i].regs.pc);
		// Routine i owns the UT_BLOCK_WORDS slots from i * UT_BLOCK_WORDS on. Comparing all of
		// them also catches a register that the probe disturbed without the routine having used
		// it.
		for (unsigned w = 0; w < UT_BLOCK_WORDS; w++) {
			s64 a = plain.slot(i * UT_BLOCK_WORDS + w), b = probed.slot(i * UT_BLOCK_WORDS + w);
			if (a != b)
				ktest_fail(t, __FILE__, __LINE__, "%s: word %u is %llx probed, %llx unprobed", kPlaces[i].name,
					   w, (unsigned long long)b, (unsigned long long)a);
		}
	}
	// What the routines computed, as numbers: the simulators' own results.
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_ADRP * UT_BLOCK_WORDS + 0), UT_SYM_up_far & ~0xfffUL);
	// An ADR of its own label must give the label's address; a simulation working from the slot
	// page's address would give another one.
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_ADR * UT_BLOCK_WORDS + 1), UT_SYM_up_adr);
	// BL leaves the address of the next instruction, 4 bytes on, as the return address.
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_BL * UT_BLOCK_WORDS + 20), UT_SYM_up_bl + 4);
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_CBZ_W * UT_BLOCK_WORDS + 8), 0x0808080808080808ULL);
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_CBZ_X * UT_BLOCK_WORDS + 8), 2u);
	// The loaded word 0x8badf00d has bit 31 set, so LDRSW fills the upper half with ones, while
	// the 32-bit LDR below leaves it zero.
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_LDRSW * UT_BLOCK_WORDS + 17), 0xffffffff8badf00dULL);
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_LDR_W * UT_BLOCK_WORDS + 15), 0x8badf00dULL);
	KTEST_EXPECT_EQ(t, (u64)plain.slot(UT_LDR_X * UT_BLOCK_WORDS + 16), 0x123456788badf00dULL);

	// Now with the program mapped while registering: the refusal is the decoder's.
	for (unsigned i = 0; i < UT_ROUTINES; i++)
		uprobe_unregister(inode, file_offset(kPlaces[i].vaddr), &consumers[i].uc);
}

void refused_instructions_at_registration(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	// A program that runs until told to stop keeps the file mapped while the probes go in;
	// its first hit says it is there.
	test_consumer first;
	consumer_init(&first);
	// The loop below registers a second consumer at this same place, so the nop entry also covers
	// two consumers sharing one probe.
	KTEST_EXPECT_EQ(t, uprobe_register(inode, file_offset(UT_SYM_up_nop), &first.uc), 0);
	exec_program::run *r = start_mode(kPath, UT_WAIT);
	// Without this wait the file might not be mapped yet, and the refused places would be accepted
	// as in the case before.
	KTEST_EXPECT(t, wait_for([&] { return atomic_read(&first.hits) > 0; }));
	for (unsigned i = 0; i < UT_ROUTINES; i++) {
		consumer_init(&consumers[i]);
		int got = uprobe_register(inode, file_offset(kPlaces[i].vaddr), &consumers[i].uc);
		if (got != kPlaces[i].want)
			ktest_fail(t, __FILE__, __LINE__, "%s: registering gave %d, expected %d", kPlaces[i].name, got,
				   kPlaces[i].want);
		// Only a registration that succeeded is undone; a refused one left nothing to take back.
		if (!got)
			uprobe_unregister(inode, file_offset(kPlaces[i].vaddr), &consumers[i].uc);
	}
	// The program is ended first and the probe it keeps hitting is removed after that, while first
	// is still alive on this stack.
	stop_waiting(t, r);
	uprobe_unregister(inode, file_offset(UT_SYM_up_nop), &first.uc);
}

// Runs mode with one consumer at the place; the wait status.
int run_probed(struct ktest *t, test_consumer *c, unsigned long vaddr, u64 mode, exec_program::results *out,
	       bool with_return = false)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return -1;
	consumer_init(c, with_return);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, file_offset(vaddr), &c->uc), 0);
	// The probe is gone before this function returns, so the caller reads final counts and its
	// consumer may go out of scope.
	int status = run_mode(out, mode);
	uprobe_unregister(inode, file_offset(vaddr), &c->uc);
	return status;
}

// Reads the program's own copy of its maps file: slot 0 holds the number of bytes read, and the
// text starts right after it at byte 8.
void slot_page_in_maps(struct ktest *t)
{
	test_consumer c;
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_probed(t, &c, UT_SYM_up_nop, UT_MAPS, &out), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 1);
	const char *text = reinterpret_cast<const char *>(out.bytes) + 8;
	const char *line = strstr(text, "[uprobes]");
	if (!line) {
		ktest_fail(t, __FILE__, __LINE__, "no slot page (%lld bytes read):\n%s", (long long)out.slot(0), text);
		return;
	}
	// strstr stopped at the name near the end of the line, so walk back to the line's start, where
	// the address range is.
	while (line > text && line[-1] != '\n')
		line--;
	char bounds[40] = {};
	const char *dash = strchr(line, '-'), *space = strchr(line, ' ');
	// Holding the whole range under 40 characters ensures that each address fits into bounds with
	// a terminating zero. In 7000-8000 --xp the dash is at 4 and the space at 9.
	KTEST_EXPECT(t, dash && space && dash < space && space - line < 40);
	if (!dash || !space || dash > space || space - line >= 40)
		return;
	unsigned long start = 0, end = 0;
	memcpy(bounds, line, (size_t)(dash - line));
	KTEST_EXPECT_EQ(t, kstrtoul(bounds, 16, &start), 0);
	// Clears the start address, so that none of its digits can follow those of the end address.
	memset(bounds, 0, sizeof(bounds));
	memcpy(bounds, dash + 1, (size_t)(space - dash - 1));
	KTEST_EXPECT_EQ(t, kstrtoul(bounds, 16, &end), 0);
	KTEST_EXPECT_EQ(t, end - start, 4096ul);
	// Executable and private, but neither readable nor writable by the program.
	KTEST_EXPECT(t, strncmp(space + 1, "--xp", 4) == 0);
	// One such page only.
	KTEST_EXPECT(t, strstr(strstr(text, "[uprobes]") + 1, "[uprobes]") == nullptr);
}

void foreign_breakpoint_raises_sigtrap(struct ktest *t)
{
	test_consumer c;
	exec_program::results out;
	int status = run_probed(t, &c, UT_SYM_up_nop, UT_FOREIGN, &out);
	// The low seven bits of a wait status hold the signal that ended the process. The registered
	// probe must not claim the trap, so its hits stay at 0.
	KTEST_EXPECT_EQ(t, status & 0x7f, SIGTRAP);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 0);
}

void handler_removal_is_per_process(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	test_consumer c;
	consumer_init(&c);
	c.remove_first = true;
	loff_t off = file_offset(UT_SYM_up_nop);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, off, &c.uc), 0);
	exec_program::results a, b;
	// The routine passes the probed nop five times, but the first hit removes the breakpoint from
	// this process, so the other four go uncounted.
	KTEST_EXPECT_EQ(t, run_mode(&a, USER_ROUTINE_MODE(UT_NOPS, 5)), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 1);
	KTEST_EXPECT_EQ(t, c.removed_in, a.pid);
	// Another process of the same file still has its breakpoint.
	KTEST_EXPECT_EQ(t, run_mode(&b, USER_ROUTINE_MODE(UT_NOPS, 5)), 0);
	// 1 from the first process plus all 5 from the second. The consumer answers removal only at a
	// total of 1, so the second process keeps its breakpoint throughout.
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 6);
	uprobe_unregister(inode, off, &c.uc);
}

void forked_child_hits(struct ktest *t)
{
	test_consumer c;
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_probed(t, &c, UT_SYM_up_nop, UT_FORK, &out), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_CHILD), 0);
	// One hit from the parent and one from the child, which gets the breakpoint with its copy of
	// the address space.
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 2);
}

void return_probe_sees_the_value(struct ktest *t)
{
	test_consumer c;
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_probed(t, &c, UT_SYM_up_func, USER_ROUTINE_MODE(UT_FUNC, 0x23), &out, true), 0);
	// The function adds 0x1000 to its argument: 0x23 goes in and 0x1023 comes out. The entry copy
	// of x0 below must still show the argument, the return copy the result.
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 0x1023);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&c.ret_hits), 1);
	KTEST_EXPECT_EQ(t, c.ret_func, UT_SYM_up_func);
	KTEST_EXPECT_EQ(t, c.ret_regs.regs[0], 0x1023ull);
	KTEST_EXPECT_EQ(t, c.regs.regs[0], 0x23ull);
	// Back where the caller continues, not at the trampoline.
	KTEST_EXPECT(t, c.ret_regs.pc >= 0x400000 && c.ret_regs.pc < UT_SYM_up_counter);
}

void nesting_limit_skips_the_65th(struct ktest *t)
{
	test_consumer c;
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_probed(t, &c, UT_SYM_up_recurse, USER_ROUTINE_MODE(UT_RECURSE, 70), &out, true), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 70);
	// Depths 70 down to 0 make 71 entries, all of them hits. Only 64 returns can be tracked at a
	// time, so the 7 innermost calls return unseen, yet the program's result stays right.
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 71);
	KTEST_EXPECT_EQ(t, atomic_read(&c.ret_hits), 64);
	KTEST_EXPECT_EQ(t, c.ret_func, UT_SYM_up_recurse);
}

void longjmp_drops_stale_instances(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	test_consumer deep, func;
	consumer_init(&deep, true);
	consumer_init(&func, true);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, file_offset(UT_SYM_up_deep), &deep.uc), 0);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, file_offset(UT_SYM_up_func), &func.uc), 0);
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_mode(&out, UT_LONGJMP), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 0x1005);
	// Four nested calls are entered and then left by the longjmp, so none of them returns. Their
	// records are still there when func is called and must not be taken for its return.
	KTEST_EXPECT_EQ(t, atomic_read(&deep.hits), 4);
	KTEST_EXPECT_EQ(t, atomic_read(&deep.ret_hits), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&func.hits), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&func.ret_hits), 1);
	KTEST_EXPECT_EQ(t, func.ret_regs.regs[0], 0x1005ull);
	uprobe_unregister(inode, file_offset(UT_SYM_up_func), &func.uc);
	uprobe_unregister(inode, file_offset(UT_SYM_up_deep), &deep.uc);
}

void tail_call_returns_to_the_first_caller(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	test_consumer a, b;
	consumer_init(&a, true);
	consumer_init(&b, true);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, file_offset(UT_SYM_up_tail_a), &a.uc), 0);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, file_offset(UT_SYM_up_tail_b), &b.uc), 0);
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_mode(&out, USER_ROUTINE_MODE(UT_TAIL, 10)), 0);
	// 10 goes in and 13 comes out through both functions. The first jumps to the second instead of
	// calling it, so a single return to the caller has to run both return handlers, each with its
	// own function address.
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 13);
	KTEST_EXPECT_EQ(t, atomic_read(&a.ret_hits), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&b.ret_hits), 1);
	KTEST_EXPECT_EQ(t, a.ret_func, UT_SYM_up_tail_a);
	KTEST_EXPECT_EQ(t, b.ret_func, UT_SYM_up_tail_b);
	KTEST_EXPECT_EQ(t, a.ret_regs.regs[0], 13ull);
	// Both handlers must see the real caller; the second function was entered with a return
	// address that the first one's probe had already replaced.
	KTEST_EXPECT_EQ(t, a.ret_regs.pc, b.ret_regs.pc);
	uprobe_unregister(inode, file_offset(UT_SYM_up_tail_b), &b.uc);
	uprobe_unregister(inode, file_offset(UT_SYM_up_tail_a), &a.uc);
}

void threads_step_at_once(struct ktest *t)
{
	test_consumer c;
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_probed(t, &c, UT_SYM_up_nop, USER_ROUTINE_MODE(UT_THREADS, 50), &out), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 0);
	// No hit may be lost while the threads step their copies of the instruction side by side: 50
	// for each thread.
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), UT_THREAD_COUNT * 50);
}

void counter_of_a_later_data_mapping(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	test_consumer c;
	consumer_init(&c);
	loff_t counter = file_offset(UT_SYM_up_counter);
	// The counter is a 16-bit value, so its file offset has to be even.
	KTEST_EXPECT(t, counter > 0 && !(counter & 1));
	KTEST_EXPECT_EQ(t, uprobe_register_refctr(inode, file_offset(UT_SYM_up_nop), counter, &c.uc), 0);
	exec_program::results out;
	// The mode carries the offset of the file page that holds the counter, rounded down to 4096:
	// 0x3010 would become 0x3000. The program maps that page after the probe is in, so the count
	// has to be raised when the mapping appears.
	KTEST_EXPECT_EQ(t, run_mode(&out, USER_ROUTINE_MODE(UT_COUNTER, counter & ~0xfffLL)), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 1);
	uprobe_unregister(inode, file_offset(UT_SYM_up_nop), &c.uc);
	// Without the probe the program sees the file's zero.
	KTEST_EXPECT_EQ(t, run_mode(&out, USER_ROUTINE_MODE(UT_COUNTER, counter & ~0xfffLL)), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 0);
}

// A signal that arrives while the probed instruction is stepped waits for the step; SIGKILL
// ends the step and the task.
void signals_during_a_step(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	test_consumer c;
	consumer_init(&c);
	// The handler sends the signal before the probed instruction is stepped, which makes it
	// pending exactly during the step.
	c.send = SIGUSR1;
	loff_t off = file_offset(UT_SYM_up_add);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, off, &c.uc), 0);
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_mode(&out, UT_SIGNAL), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 1);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_SIGNALS), 1);
	// Taken after the stepped ADD, with its result in place, not in the slot page.
	KTEST_EXPECT_EQ(t, (u64)out.slot(UT_S_SIG_PC), UT_SYM_up_add + 4);
	// The sum 0x5555555555555503 in x0 shows that the ADD was completed before the signal was
	// delivered.
	KTEST_EXPECT_EQ(t, (u64)out.slot(UT_S_SIG_X0), 0x2222222222222201ull + 0x3333333333333302ull);
	// The program went on to its end after the signal handler returned.
	KTEST_EXPECT_EQ(t, out.slot(UT_S_DONE), 1);

	// Only the signal changes; the consumer stays registered and keeps its count, so the hit of
	// this run makes it 2.
	c.send = SIGKILL;
	int status = run_mode(&out, UT_SIGNAL);
	KTEST_EXPECT_EQ(t, status & 0x7f, SIGKILL);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_DONE), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_SIGNALS), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 2);
	uprobe_unregister(inode, off, &c.uc);
}

void vfork_child_returns_through_the_instances(struct ktest *t)
{
	test_consumer c;
	exec_program::results out;
	KTEST_EXPECT_EQ(t, run_probed(t, &c, UT_SYM_up_vfork_fn, UT_VFORK, &out, true), 0);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_VALUE), 1);
	KTEST_EXPECT_EQ(t, out.slot(UT_S_CHILD), 0);
	// The function is entered once, but with vfork both processes come back out of it, which gives
	// one hit and two returns.
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 1);
	// The child's return (x0 0) and the parent's (the child's id).
	KTEST_EXPECT_EQ(t, atomic_read(&c.ret_hits), 2);
	KTEST_EXPECT_EQ(t, c.ret_func, UT_SYM_up_vfork_fn);
	// ret_regs holds the later return. That is the parent's, which sleeps until the child is done
	// with the shared address space, so x0 is the child's id and not 0.
	KTEST_EXPECT(t, c.ret_regs.regs[0] > 0);
}

// The file offset of the 32-bit program's executable segment.
loff_t a32_code_offset()
{
	// The ELF32 header has other field positions than the 64-bit one file_offset reads: the
	// program header offset is at byte 28, the entry size at 42 and the count at 44. memcpy needs
	// no alignment of the embedded bytes.
	const u8 *e = reinterpret_cast<const u8 *>(uprobe_target_a32);
	u32 phoff;
	u16 phentsize, phnum;
	memcpy(&phoff, e + 28, 4);
	memcpy(&phentsize, e + 42, 2);
	memcpy(&phnum, e + 44, 2);
	for (unsigned i = 0; i < phnum; i++) {
		u32 ph[8];
		memcpy(ph, e + phoff + i * phentsize, sizeof(ph));
		// In a 32-bit program header word 0 is the type, word 1 the file offset and word 6 the
		// flags.
		if (ph[0] == 1 /* PT_LOAD */ && (ph[6] & 1 /* PF_X */))
			return ph[1];
	}
	return -1;
}

// A 32-bit process runs no A64 code: a probe in its mapping of the file is refused.
void probes_in_a_32bit_task_are_refused(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	const char *path = "/uprobe_target32";
	KTEST_EXPECT_EQ(t, exec_program::install(path, uprobe_target_a32, (size_t)(uprobe_target_a32_end - uprobe_target_a32)), 0);
	struct file *f = filp_open(path, O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	exec_program::run *r = start_mode(path, UT_WAIT);
	// The program stores 1 in this slot once it runs, so by then its file is mapped and
	// registration has to answer for that mapping.
	KTEST_EXPECT(t, r && wait_for([&] { return exec_program::peek(r, UT_S_VALUE * 8) == 1; }));
	loff_t off = a32_code_offset();
	KTEST_EXPECT(t, off > 0);
	test_consumer c;
	consumer_init(&c);
	int got = uprobe_register(file_inode(f), off, &c.uc);
	KTEST_EXPECT_EQ(t, got, -EOPNOTSUPP);
	stop_waiting(t, r);
	// Should the probe be accepted against expectation, it still has to go before the consumer on
	// this stack does.
	if (!got)
		uprobe_unregister(file_inode(f), off, &c.uc);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 0);
	fput(f);
}

// Two processes of the same file hit at once; one answers removal, the other keeps hitting.
void removal_leaves_a_running_neighbour_probed(struct ktest *t)
{
	struct inode *inode = target_inode(t);
	if (!inode)
		return;
	test_consumer c;
	consumer_init(&c);
	loff_t off = file_offset(UT_SYM_up_nop);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, off, &c.uc), 0);
	exec_program::run *a = start_mode(kPath, UT_WAIT), *b = start_mode(kPath, UT_WAIT);
	KTEST_EXPECT(t, a && b);
	// With only one of the two started, that one must still be ended; otherwise it would wait for
	// good and keep hitting a consumer that is gone.
	if (!a || !b) {
		if (a)
			stop_waiting(t, a);
		if (b)
			stop_waiting(t, b);
		uprobe_unregister(inode, off, &c.uc);
		return;
	}
	// The ids are known only after the start, when the handler is already running in both
	// processes, hence WRITE_ONCE here and READ_ONCE there.
	WRITE_ONCE(c.pid_a, a->pid);
	WRITE_ONCE(c.pid_b, b->pid);
	KTEST_EXPECT(t, wait_for([&] { return atomic_read(&c.hits_a) > 0 && atomic_read(&c.hits_b) > 0; }));
	// Set only after both processes have hit, so the removal meets two live breakpoints.
	WRITE_ONCE(c.remove_pid, a->pid);
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(c.removed_in) == a->pid; }));
	// Another 100 hits from the neighbour prove that its breakpoint survived, and they give the
	// first process time to hit again if its own had not really gone.
	int b_then = atomic_read(&c.hits_b);
	KTEST_EXPECT(t, wait_for([&] { return atomic_read(&c.hits_b) > b_then + 100; }));
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits_a), c.hits_a_at_removal);
	stop_waiting(t, a);
	stop_waiting(t, b);
	uprobe_unregister(inode, off, &c.uc);
}

// An unreadable literal: the simulated load faults as the unprobed one does, at the load.
void literal_load_fault_matches_the_unprobed_one(struct ktest *t)
{
	exec_program::results plain_run, probed_run;
	// The program catches its own SIGSEGV and records it, so even this run ends with status 0.
	KTEST_EXPECT_EQ(t, run_mode(&plain_run, UT_SEGV), 0);
	test_consumer c;
	KTEST_EXPECT_EQ(t, run_probed(t, &c, UT_SYM_up_ldr_far, UT_SEGV, &probed_run), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.hits), 1);
	const exec_program::results *runs[] = {&plain_run, &probed_run};
	// The same expectations hold for both runs: the fault is reported at the load instruction,
	// with the literal's address as the unmapped one, and the code after the load is not reached.
	for (const auto *r : runs) {
		KTEST_EXPECT_EQ(t, r->slot(UT_S_VALUE), 0);
		KTEST_EXPECT_EQ(t, r->slot(UT_S_SIGNALS), 1);
		KTEST_EXPECT_EQ(t, r->slot(UT_S_DONE), 0);
		KTEST_EXPECT_EQ(t, (u64)r->slot(UT_S_SIG_PC), UT_SYM_up_ldr_far);
		KTEST_EXPECT_EQ(t, (u64)r->slot(UT_S_SIG_ADDR), UT_SYM_up_far);
		KTEST_EXPECT_EQ(t, r->slot(UT_S_SIG_CODE), SEGV_MAPERR);
	}
	// The destination keeps what it held.
	KTEST_EXPECT_EQ(t, probed_run.slot(UT_S_SIG_X0), plain_run.slot(UT_S_SIG_X0));
}

// The empty entry ends the list. Each case installs the program itself when it needs it, so none
// depends on an earlier one having run.
const struct ktest_case uprobes_cases[] = {
	KTEST_CASE(probed_runs_match_the_unprobed_one),
	KTEST_CASE(refused_instructions_at_registration),
	KTEST_CASE(slot_page_in_maps),
	KTEST_CASE(foreign_breakpoint_raises_sigtrap),
	KTEST_CASE(handler_removal_is_per_process),
	KTEST_CASE(forked_child_hits),
	KTEST_CASE(return_probe_sees_the_value),
	KTEST_CASE(nesting_limit_skips_the_65th),
	KTEST_CASE(longjmp_drops_stale_instances),
	KTEST_CASE(tail_call_returns_to_the_first_caller),
	KTEST_CASE(threads_step_at_once),
	KTEST_CASE(counter_of_a_later_data_mapping),
	KTEST_CASE(signals_during_a_step),
	KTEST_CASE(vfork_child_returns_through_the_instances),
	KTEST_CASE(probes_in_a_32bit_task_are_refused),
	KTEST_CASE(removal_leaves_a_running_neighbour_probed),
	KTEST_CASE(literal_load_fault_matches_the_unprobed_one),
	{},
};

} // namespace

KTEST_SUITE(uprobes, uprobes_cases);
