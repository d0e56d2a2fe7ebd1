# GELU activation kernel with its block relayout (stand-in dialect): the entry passes its block
# constant in $m1 and hands the arithmetic to the card model's native service; it returns
# through $m10, the kernels' link register.

    .section .text.qel_stack_gelu_c16_to_a8, "ax"
    .globl qel_stack_gelu_c16_to_a8
    .type qel_stack_gelu_c16_to_a8, @function
qel_stack_gelu_c16_to_a8:
    setzi $m1, 64
    svc 0x30
    br $m10
