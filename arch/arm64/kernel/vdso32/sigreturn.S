// The returns from 32-bit signal handlers, one per frame kind and instruction set: the
// frame code points the handler's r14 at one of these (bit 0 set for the Thumb ones, so
// the handler's return switches state), and the system call restores the frame.
	.text
	.syntax	unified

	.arm
	.balign	4
	.globl	__kernel_sigreturn_arm
	.type	__kernel_sigreturn_arm, %function
__kernel_sigreturn_arm:
	mov	r7, #119	// sigreturn
	svc	#0
	.size	__kernel_sigreturn_arm, . - __kernel_sigreturn_arm

	.thumb
	.balign	4
	.globl	__kernel_sigreturn_thumb
	.type	__kernel_sigreturn_thumb, %function
	.thumb_func
__kernel_sigreturn_thumb:
	movs	r7, #119
	svc	#0
	.size	__kernel_sigreturn_thumb, . - __kernel_sigreturn_thumb

	.arm
	.balign	4
	.globl	__kernel_rt_sigreturn_arm
	.type	__kernel_rt_sigreturn_arm, %function
__kernel_rt_sigreturn_arm:
	mov	r7, #173	// rt_sigreturn
	svc	#0
	.size	__kernel_rt_sigreturn_arm, . - __kernel_rt_sigreturn_arm

	.thumb
	.balign	4
	.globl	__kernel_rt_sigreturn_thumb
	.type	__kernel_rt_sigreturn_thumb, %function
	.thumb_func
__kernel_rt_sigreturn_thumb:
	movs	r7, #173
	svc	#0
	.size	__kernel_rt_sigreturn_thumb, . - __kernel_rt_sigreturn_thumb
