# Static runtime of every tile's support image (stand-in dialect).
#
# Each routine hands its work to the card model's native service (svc N) and returns through
# the link register that the control program's calling conventions give it. Only
# qel_stack_static_start is ordinary code: packages carry no symbol table, so it passes the
# per-tile values that packaging patches into its setzi words on to the card model through
# control registers 240 to 246, which generated code never uses, and then enters the program.
# Every routine has a section of its own so that the linker keeps only those a tile calls.

    .section .text.qel_stack_static_start, "ax"
    .p2align 2
    .globl qel_stack_static_start
    .type qel_stack_static_start, @function
qel_stack_static_start:
    setzi $m15, 0
    setzi $m11, runtime_stack_top

# Each patched label marks exactly one setzi word; its immediate is set per tile.
    .globl qel_stack_static_completion_address
qel_stack_static_completion_address:
    setzi $m8, 0
    put $c240, $m8
    .globl qel_stack_static_worker_base
qel_stack_static_worker_base:
    setzi $m8, 0
    put $c241, $m8
    .globl qel_stack_static_host_staging_address
qel_stack_static_host_staging_address:
    setzi $m8, 0
    put $c242, $m8
    .globl qel_stack_static_worker_sync_context_base
qel_stack_static_worker_sync_context_base:
    setzi $m8, 0
    put $c243, $m8
    .globl qel_stack_static_prng_seed_base
qel_stack_static_prng_seed_base:
    setzi $m8, 0
    put $c244, $m8
    .globl qel_stack_static_sample_worker_base
qel_stack_static_sample_worker_base:
    setzi $m8, 0
    put $c245, $m8
    .globl qel_stack_static_sample_next_worker_base
qel_stack_static_sample_next_worker_base:
    setzi $m8, 0
    put $c246, $m8
    .globl qel_stack_static_program_address
qel_stack_static_program_address:
    setzi $m0, 0
    br $m0

    .section .text.qel_stack_static_worker_barrier, "ax"
    .globl qel_stack_static_worker_barrier
    .type qel_stack_static_worker_barrier, @function
qel_stack_static_worker_barrier:
    svc 1
    br $m7

# Reached by a jump and never returns: the card model stops the supervisor in the completion
# trap at the service word; the spin only guards against a model that returns.
    .section .text.qel_stack_static_complete, "ax"
    .globl qel_stack_static_complete
    .type qel_stack_static_complete, @function
qel_stack_static_complete:
    svc 2
complete_spin:
    brz $m15, complete_spin

    .section .text.qel_stack_static_host_run, "ax"
    .globl qel_stack_static_host_run
    .type qel_stack_static_host_run, @function
qel_stack_static_host_run:
    svc 3
    br $m9

    .section .text.qel_stack_static_repeat_call, "ax"
    .globl qel_stack_static_repeat_call
    .type qel_stack_static_repeat_call, @function
qel_stack_static_repeat_call:
    svc 4
    br $m9

    .section .text.qel_stack_static_sample_cycle, "ax"
    .globl qel_stack_static_sample_cycle
    .type qel_stack_static_sample_cycle, @function
qel_stack_static_sample_cycle:
    svc 5
    br $m10

    .section .text.qel_stack_static_sample_cycle_next, "ax"
    .globl qel_stack_static_sample_cycle_next
    .type qel_stack_static_sample_cycle_next, @function
qel_stack_static_sample_cycle_next:
    svc 6
    br $m10

    .section .text.qel_stack_static_template_patch, "ax"
    .globl qel_stack_static_template_patch
    .type qel_stack_static_template_patch, @function
qel_stack_static_template_patch:
    svc 7
    br $m9

    .section .text.qel_stack_static_exchange_compute_run, "ax"
    .globl qel_stack_static_exchange_compute_run
    .type qel_stack_static_exchange_compute_run, @function
qel_stack_static_exchange_compute_run:
    svc 8
    br $m9

# The supervisor stack that qel_stack_static_start sets up; it grows down from its top.
    .section .bss.qel_stack_static_stack, "aw", @nobits
    .p2align 3
runtime_stack:
    .zero 256
runtime_stack_top:

# A table of the service routines that no code refers to: the linker drops it (and does not
# apply its relocations), which keeps that path exercised by a real object.
    .section .rodata.qel_stack_static_services, "a"
    .p2align 2
runtime_services:
    .word qel_stack_static_worker_barrier
    .word qel_stack_static_complete
    .word qel_stack_static_host_run
    .word qel_stack_static_repeat_call
    .word qel_stack_static_sample_cycle
    .word qel_stack_static_sample_cycle_next
    .word qel_stack_static_template_patch
    .word qel_stack_static_exchange_compute_run
