// The return from a signal handler: the frame code points the handler's x30 here (unless
// the action gave its own restorer), and the system call restores what the frame saved.
	.text
	.balign	16
	nop	// unwinders look up the instruction before a return address: keep it ours
	.globl	__kernel_rt_sigreturn
	.type	__kernel_rt_sigreturn, %function
__kernel_rt_sigreturn:
	mov	x8, #139	// rt_sigreturn
	svc	#0
	.size	__kernel_rt_sigreturn, . - __kernel_rt_sigreturn
