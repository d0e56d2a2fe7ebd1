# Blocked f32 GEMM kernels and the 64-bit copy kernel (stand-in dialect).
#
# Each entry passes its build constants in registers and hands the block arithmetic to the
# card model's native service (svc N); it returns through $m10, the kernels' link register.
# The control program passes the output address in $m2 and the inputs from $m3 on.
# Build constants come from the compiler's -D flags; the defaults build a square 64 block.

.ifndef GEMM_INNER_BLOCK_DIMENSION
    .equ GEMM_INNER_BLOCK_DIMENSION, 64
.endif
.ifndef GEMM_SMALL_ROWS
    .equ GEMM_SMALL_ROWS, 64
.endif
.ifndef GEMM_LARGE_ROWS
    .equ GEMM_LARGE_ROWS, 64
.endif

    .section .text.qel_stack_gemm_f32_init_small_rows, "ax"
    .globl qel_stack_gemm_f32_init_small_rows
    .type qel_stack_gemm_f32_init_small_rows, @function
qel_stack_gemm_f32_init_small_rows:
    setzi $m0, GEMM_INNER_BLOCK_DIMENSION
    setzi $m1, GEMM_SMALL_ROWS
    svc 0x20
    br $m10

    .section .text.qel_stack_gemm_f32_init_large_rows, "ax"
    .globl qel_stack_gemm_f32_init_large_rows
    .type qel_stack_gemm_f32_init_large_rows, @function
qel_stack_gemm_f32_init_large_rows:
    setzi $m0, GEMM_INNER_BLOCK_DIMENSION
    setzi $m1, GEMM_LARGE_ROWS
    svc 0x21
    br $m10

    .section .text.qel_stack_gemm_f32_accumulate_small_rows, "ax"
    .globl qel_stack_gemm_f32_accumulate_small_rows
    .type qel_stack_gemm_f32_accumulate_small_rows, @function
qel_stack_gemm_f32_accumulate_small_rows:
    setzi $m0, GEMM_INNER_BLOCK_DIMENSION
    setzi $m1, GEMM_SMALL_ROWS
    svc 0x22
    br $m10

    .section .text.qel_stack_gemm_f32_accumulate_large_rows, "ax"
    .globl qel_stack_gemm_f32_accumulate_large_rows
    .type qel_stack_gemm_f32_accumulate_large_rows, @function
qel_stack_gemm_f32_accumulate_large_rows:
    setzi $m0, GEMM_INNER_BLOCK_DIMENSION
    setzi $m1, GEMM_LARGE_ROWS
    svc 0x23
    br $m10

    .section .text.qel_stack_copy_u64, "ax"
    .globl qel_stack_copy_u64
    .type qel_stack_copy_u64, @function
qel_stack_copy_u64:
    svc 0x24
    br $m10
