/* SVE state over a signal, as a user program sees it. The program fills every Z register
 * with a per-register byte ramp (so that the bytes past the first 128 bits differ from the
 * V view), takes a fault whose handler walks the frame's records, clobbers every live Z
 * register and rewrites z5 in the frame's SVE record, and checks what it resumed with: the
 * frame's Z state, not what the handler left in the registers, with the low 128 bits of each
 * Z register taken from the fpsimd record. It does so at the default vector length
 * and again at the longest one, where the SVE record no longer fits the fixed frame and moves
 * to the extra area. The 32-bit build has nothing to check. */
#include "lib/user.h"
#include "sve_signal_slots.h"

typedef unsigned char u8;

#define RESULTS_ADDR 0x404000
#define NR_PRCTL 167
#define PR_SVE_SET_VL 50
#define PR_SVE_GET_VL 51
#define PR_SVE_VL_LEN_MASK 0xffff
#define SIGSEGV 11
#define SA_SIGINFO 4
#define SA_ONSTACK 0x08000000

#define SVE_MAGIC 0x53564501u
#define EXTRA_MAGIC 0x45585401u
#define UC_MCONTEXT_OFFSET 176
#define SIGCONTEXT_RESERVED_OFFSET 288 /* fault_address, x0-x30, sp, pc, pstate, aligned to 16 */
#define Z5_IN_FRAME 0x55
#define Z_CLOBBER 17
#define STR_(x) #x
#define STR(x) STR_(x)

/* The alternate stack the handler runs on (a frame at the longest length is large) and the
 * Z registers' images. */
#define AREA 0x80000000UL
#define AREA_SIZE 0x40000UL
#define ALT_STACK_SIZE 0x20000UL
#define Z_IMAGE (AREA + 0x20000)

#if USER_ABI_64

#define NR_SIGALTSTACK 132
#define NR_RT_SIGACTION 134
#define NR_MMAP 222

static s64 *results(void) { return (s64 *)RESULTS_ADDR; }

/* Byte i of zn before the signal. */
static u8 z_byte(unsigned n, unsigned long i) { return (u8)(n * 8 + 3 + i * (n + 1)); }

/* Fills z0-z31 with their ramps, faults on a load from page 0 (the handler steps over it),
 * then stores z0-z31 to out. Nothing between the fill and the store may touch the vector
 * registers, hence one block. */
static void fill_fault_store(u8 *out)
{
	register u8 *x0 __asm__("x0") = out;
	__asm__ __volatile__(".arch_extension sve\n"
			     ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
			     "mov w9, #(\\n * 8 + 3)\n"
			     "mov w10, #(\\n + 1)\n"
			     "index z\\n\\().b, w9, w10\n"
			     ".endr\n"
			     "mov x9, #0x10\n"
			     "ldr x9, [x9]\n"
			     ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
			     "str z\\n, [x0, #\\n, mul vl]\n"
			     ".endr\n"
			     :
			     : "r"(x0)
			     : "memory", "x9", "x10");
}

static long rdvl(void)
{
	long vl;
	__asm__ __volatile__(".arch_extension sve\n"
			     "rdvl %0, #1\n"
			     : "=r"(vl));
	return vl;
}

/* Walks the records (following the extra record into its area), clobbers the live Z
 * registers, puts Z5_IN_FRAME into z5 in the frame and steps over the faulting load. */
static void h_segv(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	s64 *r = results() + ROUND_BASE(results()[S_ROUND]);
	u8 *mc = (u8 *)ucv + UC_MCONTEXT_OFFSET;
	u8 *p = mc + SIGCONTEXT_RESERVED_OFFSET, *extra = 0, *sve = 0;
	unsigned n = 0;
	r[S_HANDLED]++;
	for (unsigned guard = 0; guard < 16; guard++) {
		u32 magic = ((u32 *)p)[0], size = ((u32 *)p)[1];
		if (magic == 0) {
			if (!extra)
				break;
			r[S_DATAP_OK] = extra == p + 16;
			p = extra;
			extra = 0;
			continue;
		}
		if (n < S_MAGICS)
			r[S_MAGIC0 + n] = magic;
		n++;
		if (magic == SVE_MAGIC)
			sve = p;
		if (magic == EXTRA_MAGIC) {
			extra = *(u8 **)(p + 8);
			r[S_EXTRA_SIZE] = ((u32 *)p)[4];
		}
		if (size < 8)
			break;
		p += size;
	}
	r[S_NMAGIC] = n;
	if (sve) {
		unsigned vl = *(unsigned short *)(sve + 8);
		r[S_REC_VL] = vl;
		r[S_REC_SIZE] = ((u32 *)sve)[1];
		if (r[S_REC_SIZE] > 16)
			for (unsigned i = 0; i < vl; i++)
				sve[16 + 5 * vl + i] = Z5_IN_FRAME;
	}
	__asm__ __volatile__(".arch_extension sve\n"
			     ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
			     "dup z\\n\\().b, #" STR(Z_CLOBBER) "\n"
			     ".endr\n");
	*(u64 *)(mc + 8 + 32 * 8) += 4;
}

static void run_round(s64 *r)
{
	u8 *img = (u8 *)Z_IMAGE;
	unsigned long vl = (unsigned long)rdvl();
	r[S_VL] = (s64)vl;
	fill_fault_store(img);
	/* z5's first 16 bytes come from the fpsimd record's v5, which the handler left alone;
	 * the rest from the SVE record, which it rewrote. */
	s64 mismatch = 0;
	for (unsigned n = 0; n < 32; n++)
		for (unsigned long i = 0; i < vl; i++)
			if (img[n * vl + i] != (n == 5 && i >= 16 ? Z5_IN_FRAME : z_byte(n, i)))
				mismatch |= 1LL << n;
	r[S_Z_MISMATCH] = mismatch;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	r[S_GET_VL] = user_syscall6(NR_PRCTL, PR_SVE_GET_VL, 0, 0, 0, 0, 0);
	if (r[S_GET_VL] < 0) {
		r[S_DONE] = 0x600d;
		return 0;
	}
	r[S_MMAP] = user_syscall6(NR_MMAP, AREA, AREA_SIZE, 3, 0x22 | 0x10, -1, 0);
	void *ss[3] = {(void *)AREA, 0, (void *)ALT_STACK_SIZE};
	r[S_SIGALTSTACK_RET] = user_syscall6(NR_SIGALTSTACK, (long)ss, 0, 0, 0, 0, 0);
	void *sa[4] = {(void *)h_segv, (void *)(SA_SIGINFO | SA_ONSTACK), 0, 0};
	r[S_SIGACTION_RET] = user_syscall6(NR_RT_SIGACTION, SIGSEGV, (long)sa, 0, 8, 0, 0);
	if (r[S_MMAP] != (s64)AREA || r[S_SIGALTSTACK_RET] || r[S_SIGACTION_RET])
		return 1;
	r[S_ROUND] = 0;
	run_round(r + ROUND_BASE(0));
	/* Any length past the longest gets the longest. */
	r[S_SET_VL] = user_syscall6(NR_PRCTL, PR_SVE_SET_VL, 8192, 0, 0, 0, 0);
	r[S_ROUND] = 1;
	run_round(r + ROUND_BASE(1));
	r[S_DONE] = 0x600d;
	return 0;
}

#else

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	r[S_DONE] = 0x600d;
	return 0;
}

#endif
