@ Streaming loader for the STM32H7 flash interface, bank 1 (RM0433, "Embedded flash memory"):
@ copies 32-byte flash words from a ring buffer in RAM into flash while the host keeps the ring
@ filled over the debug link. Runs at 0x24000000 (AXI SRAM) on the Cortex-M7.
@
@ The ring: r0 points at the write pointer cell, the read pointer cell follows it, then the data
@ area up to r1. Both cells hold absolute addresses in the data area. Only the host writes the
@ write pointer (0 asks the loader to stop); only the loader writes the read pointer, after a
@ whole block has reached flash and the error flags were tested, and sets it to 0 on an error.
@
@ Entry: r0 ring base (write pointer cell), r1 ring end, r2 flash address, r3 block count,
@ r4 block size (32), r5 flash interface base (0x52002000). Uses r6 (read pointer), r7, r8.
@ Ends on the breakpoint at 0x64 with r0 = the last FLASH_SR1 value read, or 0 when it stopped
@ without programming (no blocks, or a zero write pointer).

        .syntax unified
        .cpu    cortex-m7
        .thumb
        .text

        .equ    FLASH_CR1,  0x0C
        .equ    FLASH_SR1,  0x10
        .equ    CR_PG,      1 << 1
        .equ    SR_QW,      1 << 2
        .equ    READ_CELL,  4
        .equ    DATA_START, 8

        .type   loader, %function
loader:
        ldr     r6, [r0, #READ_CELL]
        movs    r7, #0
        cbz     r3, done                @ nothing to program: never wait for data

@ Wait until the host has queued a whole block.
next:   ldr     r7, [r0]                @ write pointer
        cbz     r7, done
        subs    r7, r7, r6              @ bytes available...
        bpl     1f
        adds    r7, r7, r1              @ ...plus the data area's size when the writer wrapped
        subs    r7, r7, r0
        subs    r7, r7, #DATA_START
1:      cmp     r7, r4
        blt     next

        movs    r7, #CR_PG
        str     r7, [r5, #FLASH_CR1]
        lsr     r8, r4, #2
copy:   dsb     sy
        ldr     r7, [r6], #4
        str     r7, [r2], #4
        dsb     sy
        cmp     r6, r1
        blo     2f
        add     r6, r0, #DATA_START     @ wrap to the data start
2:      subs    r8, r8, #1
        bne     copy

busy:   ldr     r7, [r5, #FLASH_SR1]
        tst     r7, #SR_QW
        bne     busy
        ldr     r8, error_mask
        tst     r7, r8
        bne     error

        str     r6, [r0, #READ_CELL]    @ the block is in flash: its slot may be reused
        subs    r3, r3, #1
        bne     next
        b       done

@ Unreachable padding, so that the breakpoint lands at 0x64.
        .org    0x5E, 0
error:  movs    r6, #0
        str     r6, [r0, #READ_CELL]
done:   mov     r0, r7
        .org    0x64, 0
stop:   bkpt    #0

        .org    0x68, 0
@ FLASH_SR1 error flags: WRPERR, PGSERR, STRBERR, INCERR, OPERR, RDPERR, RDSERR, SNECCERR,
@ DBECCERR (bits 17-19, 21-26).
error_mask:
        .word   0x07EE0000
