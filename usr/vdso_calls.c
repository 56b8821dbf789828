/* The vDSO from a program's side, both ABIs: find the image through the auxiliary vector
 * and its functions through its own tables, compare every fast clock with the system call
 * read before and after it, and (32-bit) try the fixed-address routines of the vectors
 * page. Other modes write the data page, or loop one read for the benchmark. */
#include "lib/user.h"
#include "vdso_calls_slots.h"
#include "vdso_lookup.h"

#define AT_SYSINFO_EHDR 33
#define EINVAL 22
#define NSEC 1000000000LL

struct tz_rec {
	int minuteswest, dsttime;
};

#if USER_ABI_64
#define NR_GETTIME 113
#define NR_GETRES 114
#define NR_GTOD 169
#define NR_SETTOD 170
#define VDSO_VERSION "OMBRI_2.6.39"
typedef long word_t;
#else
#define NR_GETTIME 263
#define NR_GETRES 264
#define NR_GTOD 78
#define NR_SETTOD 79
#define NR_GETTIME64 403
#define NR_SET_TLS 0x0f0005
#define VDSO_VERSION "OMBRI_2.6"
typedef s32 word_t;
#endif

/* The ABI's own timespec and timeval: two words. */
struct ts_rec {
	// In the gettimeofday calls the second word holds microseconds, not nanoseconds.
	word_t sec, nsec;
};
struct ts64_rec {
	s64 sec, nsec;
};

typedef int (*gettime_fn)(int, struct ts_rec *);
typedef int (*gettime64_fn)(int, struct ts64_rec *);
typedef int (*gtod_fn)(struct ts_rec *, struct tz_rec *);
typedef int (*getres_fn)(int, struct ts_rec *);
typedef word_t (*time_fn)(word_t *);

#if USER_ABI_64
// Order matters: user_main takes entries 0 to 3 by index, and an entry's index is its bit in
// R_FOUND, so a full set gives 0x1f.
static const char *const names[] = {"__kernel_clock_gettime", "__kernel_gettimeofday", "__kernel_clock_getres",
				    "__kernel_time", "__kernel_rt_sigreturn"};
#else
// Same first four roles as the 64-bit list; entry 4 is also fetched by index, for check_kuser. A
// full set gives 0x1ff.
static const char *const names[] = {"__vdso_clock_gettime",     "__vdso_gettimeofday",
				    "__vdso_clock_getres",      "__vdso_time",
				    "__vdso_clock_gettime64",   "__kernel_sigreturn_arm",
				    "__kernel_sigreturn_thumb", "__kernel_rt_sigreturn_arm",
				    "__kernel_rt_sigreturn_thumb"};
#endif
#define NR_NAMES (sizeof(names) / sizeof(names[0]))

static s64 ns_of(struct ts_rec t) { return (s64)t.sec * NSEC + t.nsec; }

static s64 call_ns(int clock)
{
	// The call's answer is dropped, so a call that writes nothing counts as time 0.
	struct ts_rec t = {0, 0};
	user_syscall(NR_GETTIME, clock, (long)&t, 0);
	return ns_of(t);
}

// Brackets each vDSO reading between two system calls on the same clock. Slots go by position in
// the list, not by clock id: clock 11 is entry 6.
static void check_clocks(s64 *r, gettime_fn gettime)
{
	static const int clocks[] = VDSO_COMPARED_CLOCKS;
	for (int i = 0; i < VDSO_NR_COMPARED; i++) {
		struct ts_rec t = {0, 0};
		s64 before = call_ns(clocks[i]);
		r[R_GETTIME_RET + i] = gettime(clocks[i], &t);
		s64 after = call_ns(clocks[i]);
		// The nsec range is tested apart because ns_of would fold 1 s + 1500000000 ns into a
		// plausible 2.5 s.
		r[R_ORDER + i] = before <= ns_of(t) && ns_of(t) <= after && t.nsec >= 0 && t.nsec < NSEC;
	}
}

static void check_getres(s64 *r, getres_fn getres)
{
	s64 agree = 0;
	for (int id = 0; id <= 16; id++) {
		// Both records start alike, so an id that both sides reject with the same error and no
		// store still counts as agreement. All 17 ids agreeing gives 0x1ffff.
		struct ts_rec a = {-1, -1}, b = {-1, -1};
		long ra = getres(id, &a);
		long rb = user_syscall(NR_GETRES, id, (long)&b, 0);
		if (ra == rb && a.sec == b.sec && a.nsec == b.nsec)
			agree |= 1LL << id;
		if (id == 1)
			r[R_RES_MONO] = a.nsec;
		if (id == 6)
			r[R_RES_COARSE] = a.nsec;
	}
	r[R_GETRES_AGREE] = agree;
	r[R_RES_NULL] = getres(1, 0);
}

static void check_gtod(s64 *r, gtod_fn gtod)
{
	// got starts at values unlike the zone, so a vDSO that leaves it unwritten shows up as 1 and
	// 1.
	struct tz_rec zone = {-120, 0}, got = {1, 1};
	// A null time pointer passes only the zone. This must precede the vDSO call that is expected
	// to hand the zone back.
	r[R_TZ_SET] = user_syscall(NR_SETTOD, 0, (long)&zone, 0);
	struct ts_rec a = {0, 0}, b = {0, 0}, c = {0, 0};
	user_syscall(NR_GTOD, (long)&a, 0, 0);
	r[R_GTOD_RET] = gtod(&b, &got);
	user_syscall(NR_GTOD, (long)&c, 0, 0);
	// The casts keep the products in 64 bits; a 32-bit word would overflow after 2147 seconds.
	s64 ua = (s64)a.sec * 1000000 + a.nsec, ub = (s64)b.sec * 1000000 + b.nsec, uc = (s64)c.sec * 1000000 + c.nsec;
	r[R_GTOD_ORDER] = ua <= ub && ub <= uc && b.nsec >= 0 && b.nsec < 1000000;
	r[R_TZ_MINUTES] = got.minuteswest;
	r[R_TZ_DST] = got.dsttime;
}

static void check_time(s64 *r, time_fn timefn)
{
	// Clock 5 is the coarse realtime clock. With reads of 10.9 s and 11.1 s, answers 10 and 11
	// pass, while 9 and 12 fail.
	s64 before = call_ns(5);
	word_t stored = 0;
	word_t t = timefn(&stored);
	s64 after = call_ns(5);
	// The second that holds a coarse time between the two reads.
	r[R_TIME_AGREES] = (s64)t * NSEC + NSEC > before && (s64)t * NSEC <= after;
	// The second call passes no pointer and may land in a later second, hence >= and not ==.
	r[R_TIME_STORED] = stored == t && timefn(0) >= t;
}

#if !USER_ABI_64
static void check_kuser(s64 *r, gettime64_fn gettime64)
{
	struct ts64_rec t = {0, 0}, before = {0, 0}, after = {0, 0};
	user_syscall(NR_GETTIME64, 1, (long)&before, 0);
	gettime64(1, &t);
	user_syscall(NR_GETTIME64, 1, (long)&after, 0);
	s64 nb = before.sec * NSEC + before.nsec, nt = t.sec * NSEC + t.nsec, na = after.sec * NSEC + after.nsec;
	r[R_GETTIME64_ORDER] = nb <= nt && nt <= na;

	r[R_KUSER_VERSION] = *(volatile u32 *)0xffff0ffc;
	// Set before the read below, which should return this same value.
	r[R_SET_TLS] = user_syscall(NR_SET_TLS, 0x5eed1e55, 0, 0);
	r[R_GET_TLS] = ((u32(*)(void))0xffff0fe0)();

	typedef int (*cmpxchg_fn)(u32, u32, volatile u32 *);
	typedef int (*cmpxchg64_fn)(const u64 *, const u64 *, volatile u64 *);
	cmpxchg_fn cmpxchg = (cmpxchg_fn)0xffff0fc0;
	cmpxchg64_fn cmpxchg64 = (cmpxchg64_fn)0xffff0f60;
	((void (*)(void))0xffff0fa0)();
	// These routines answer 0 on success. The hit turns 7 into 9, so its slot is 9; the miss
	// expects 7, finds 9 and leaves it, giving 0x100000009.
	volatile u32 w = 7;
	int hit = cmpxchg(7, 9, &w);
	r[R_CMPXCHG_HIT] = ((s64)hit << 32) | w;
	int miss = cmpxchg(7, 11, &w);
	r[R_CMPXCHG_MISS] = ((s64)(miss != 0) << 32) | w;
	volatile u64 d = 0x100000002ULL;
	// wrong differs from old in the low word only. The failing exchange offers old as its new
	// value, so a mistaken store would change d from new_.
	u64 old = 0x100000002ULL, new_ = 0x300000004ULL, wrong = 0x100000003ULL;
	r[R_CMPXCHG64_HIT] = cmpxchg64(&old, &new_, &d);
	r[R_CMPXCHG64_WORD] = (s64)d;
	r[R_CMPXCHG64_MISS] = cmpxchg64(&wrong, &old, &d) != 0 && d == new_;
}
#endif

// The low four bits pick the loop and the rest is the count: 0x642 makes 100 vDSO clock_gettime
// calls. An unknown kind returns 1.
static int bench_loop(unsigned long mode, gettime_fn gettime, gtod_fn gtod)
{
	struct ts_rec t;
	unsigned long n = mode >> 4;
	switch (mode & 15) {
	case VDSO_MODE_LOOP_VDSO_GETTIME:
		while (n--)
			gettime(1, &t);
		break;
	case VDSO_MODE_LOOP_CALL_GETTIME:
		while (n--)
			user_syscall(NR_GETTIME, 1, (long)&t, 0);
		break;
	case VDSO_MODE_LOOP_VDSO_GTOD:
		while (n--)
			gtod(&t, 0);
		break;
	case VDSO_MODE_LOOP_CALL_GTOD:
		while (n--)
			user_syscall(NR_GTOD, (long)&t, 0, 0);
		break;
	default:
		return 1;
	}
	return 0;
}

// Returns 0 on success, 1 for an unusable image or unknown loop kind, 2 or 4 for a missing
// function, and 3 after the data page write.
int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	struct vdso_image v;
	unsigned long ehdr = user_getauxval(start_sp, AT_SYSINFO_EHDR);
	r[R_EHDR] = (s64)ehdr;
	r[R_PARSED] = vdso_parse(&v, ehdr);
	if (!r[R_PARSED])
		return 1;
	gettime_fn gettime = (gettime_fn)vdso_sym(&v, names[0], VDSO_VERSION);
	gtod_fn gtod = (gtod_fn)vdso_sym(&v, names[1], VDSO_VERSION);
	getres_fn getres = (getres_fn)vdso_sym(&v, names[2], VDSO_VERSION);
	time_fn timefn = (time_fn)vdso_sym(&v, names[3], VDSO_VERSION);
	if (!gettime || !gtod || !getres || !timefn)
		return 2;
	if (mode == VDSO_MODE_WRITE_VVAR) {
		*(volatile u32 *)(ehdr - 4096) = 1;
		// Reached only if the store did not stop the program.
		return 3;
	}
	if (mode != VDSO_MODE_CHECKS)
		return bench_loop(mode, gettime, gtod);

	r[R_SONAME_OK] = user_streq(v.soname, "ombri-vdso.so.1");
	r[R_NSYMS] = v.nsyms;
	s64 found = 0;
	for (unsigned i = 0; i < NR_NAMES; i++)
		if (vdso_sym(&v, names[i], VDSO_VERSION))
			found |= 1LL << i;
	r[R_FOUND] = found;
	// names[0] was found under the real version above, so a failure here comes from the version
	// comparison alone.
	r[R_UNVERSIONED] = !vdso_sym(&v, names[0], "OMBRI_0");
	// The data page below the image: an even count once the kernel has published.
	const volatile u32 *vvar = (const volatile u32 *)(ehdr - 4096);
	r[R_VVAR_SEQ] = vvar[0];
	r[R_VVAR_MODE] = (s32)vvar[1];
	r[R_VVAR_RES] = vvar[58]; // hrtimer_res, at byte 232

	check_clocks(r, gettime);
	check_getres(r, getres);
	check_gtod(r, gtod);
	check_time(r, timefn);
	struct ts_rec t = {0, 0};
	r[R_ID16] = gettime(16, &t);
	// -6 is (~0 << 3) | 2: pid 0, meaning the caller, with the scheduler's CPU clock.
	r[R_CPUCLOCK_RET] = gettime(-6, &t);
	r[R_CPUCLOCK_NS] = ns_of(t);
#if !USER_ABI_64
	gettime64_fn gettime64 = (gettime64_fn)vdso_sym(&v, names[4], VDSO_VERSION);
	if (!gettime64)
		return 4;
	check_kuser(r, gettime64);
#endif
	// Written last, so an early return leaves this slot untouched.
	r[R_DONE] = 0x600d;
	return 0;
}
