/* Memory barriers of the host port: the host's fences. */
#ifndef ASM_HOST_BARRIER_H
#define ASM_HOST_BARRIER_H

/* The processor's ordering instructions: on the host, fences that order at least as much. */
#define dsb(opt) __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define dmb(opt) __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define isb() __atomic_signal_fence(__ATOMIC_SEQ_CST)

/* Waiting for an event: the host has none to wait for, so it only yields. */
#define wfe() __atomic_signal_fence(__ATOMIC_SEQ_CST)

#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define dma_rmb() rmb()
#define dma_wmb() wmb()
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
/* A locked read-modify-write of the host is a full barrier already. */
#define __smp_mb__after_rmw() __atomic_signal_fence(__ATOMIC_SEQ_CST)

/* Waiting for another CPU to change a word: a host thread just re-reads it. */
#define __cmpwait_relaxed(ptr, val) __asm__ __volatile__("pause" ::: "memory")

#endif
