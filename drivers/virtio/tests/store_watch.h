// Runs a callback after every single store the calling code makes to a range of memory:
// the range's pages are made read-only, a write faults, the handler opens the pages and
// single-steps the storing instruction, and the trap after it calls the callback and
// closes the pages again. The host build runs on x86-64; the callback runs in signal
// context, so it only copies memory into storage set aside beforehand.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace store_watch {

struct watch {
	uintptr_t begin = 0, end = 0;	       // the watched bytes
	uintptr_t page_begin = 0, page_end = 0;  // the pages protected for them
	void (*after_store)(void *) = nullptr;
	void *arg = nullptr;
	bool stepping = false;
	unsigned long stores = 0;
	struct sigaction old_segv = {}, old_trap = {};
};

inline watch *&active()
{
	static watch *w = nullptr;
	return w;
}

constexpr long kTrapFlag = 0x100;

inline void on_segv(int sig, siginfo_t *info, void *ctx)
{
	watch *w = active();
	uintptr_t a = (uintptr_t)info->si_addr;
	if (!w || a < w->page_begin || a >= w->page_end) {
		// Not ours: let the earlier handler (or the default action) have it.
		if (w)
			sigaction(SIGSEGV, &w->old_segv, nullptr);
		else
			signal(SIGSEGV, SIG_DFL);
		raise(sig);
		return;
	}
	mprotect((void *)w->page_begin, w->page_end - w->page_begin, PROT_READ | PROT_WRITE);
	w->stepping = true;
	((ucontext_t *)ctx)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

inline void on_trap(int, siginfo_t *, void *ctx)
{
	watch *w = active();
	if (!w || !w->stepping)
		abort();
	w->stepping = false;
	w->stores++;
	w->after_store(w->arg);
	mprotect((void *)w->page_begin, w->page_end - w->page_begin, PROT_READ);
	((ucontext_t *)ctx)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}

// Watches [p, p + len) until stop(); the range's pages must hold nothing else the watched
// code writes from another thread.
inline void start(watch &w, void *p, size_t len, void (*after_store)(void *), void *arg)
{
	long page = sysconf(_SC_PAGESIZE);
	w.begin = (uintptr_t)p;
	w.end = w.begin + len;
	w.page_begin = w.begin & ~(uintptr_t)(page - 1);
	w.page_end = (w.end + page - 1) & ~(uintptr_t)(page - 1);
	w.after_store = after_store;
	w.arg = arg;
	w.stores = 0;
	struct sigaction sa = {};
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	sa.sa_sigaction = on_segv;
	sigaction(SIGSEGV, &sa, &w.old_segv);
	sa.sa_sigaction = on_trap;
	sigaction(SIGTRAP, &sa, &w.old_trap);
	active() = &w;
	mprotect((void *)w.page_begin, w.page_end - w.page_begin, PROT_READ);
}

inline void stop(watch &w)
{
	mprotect((void *)w.page_begin, w.page_end - w.page_begin, PROT_READ | PROT_WRITE);
	active() = nullptr;
	sigaction(SIGSEGV, &w.old_segv, nullptr);
	sigaction(SIGTRAP, &w.old_trap, nullptr);
}

} // namespace store_watch
