@ Streaming loader for the STM32H7 flash interface, both banks (RM0433, "Embedded flash memory"):
@ copies 32-byte flash words from a ring buffer in RAM into flash while the host keeps the ring
@ filled over the debug link. Runs at 0x24000000 (AXI SRAM) on the Cortex-M7.
@
@ The ring: r0 points at the write pointer cell, the read pointer cell follows it, then the data
@ area up to r1. Both cells hold absolute addresses in the data area. Only the host writes the
@ write pointer (0 asks the loader to stop); only the loader writes the read pointer, after a
@ whole block has reached flash and the error flags were tested, and sets it to 0 on an error.
@
@ Entry: r0 ring base (write pointer cell), r1 ring end, r2 flash address, r3 block count,
@ r4 block size (32, one flash word: the only block size there is, so it is left as it came),
@ r5 flash interface base (0x52002000). Uses r6 (read pointer), r7, r8, r11 and r12 (the
@ watchdog's refresh key and address); keeps r4, r9, sp and lr.
@ Each block is programmed through the registers of its own bank (PG in FLASH_CR1 or _CR2,
@ status from FLASH_SR1 or _SR2). Ends on the breakpoint at 0x64 with r0 = the last status
@ value read, or 0 when it stopped without programming (no blocks, or a zero write pointer).
@
@ The loader runs for the whole stream, so it refreshes the independent watchdog IWDG1
@ ("Independent watchdog (IWDG)"), which the option bytes may start in hardware at every reset,
@ on each turn of its wait loop: once a block and on every poll for data. The host stretches
@ the watchdog's period after the reset that starts a download; the refresh is harmless when
@ the watchdog is not running.

        .syntax unified
        .cpu    cortex-m7
        .thumb
        .text

        .equ    FLASH_CR,   0x0C        @ FLASH_CR1; FLASH_CR2 is BANK_REGISTERS above it
        .equ    FLASH_SR,   0x10        @ FLASH_SR1; FLASH_SR2 likewise
        .equ    BANK_REGISTERS, 0x100
        .equ    BANK2_BIT,  20          @ address bit that selects bank 2 (0x08100000 on)
        .equ    CR_PG,      1 << 1
        .equ    SR_QW,      1 << 2
        .equ    FLASH_WORD_BITS, 5      @ 32-byte flash words
        .equ    READ_CELL,  4
        .equ    DATA_START, 8

        .equ    IWDG1_BASE, 0x58004800
        .equ    IWDG_KR,    0x00
        .equ    IWDG_KEY_REFRESH, 0xAAAA

        .type   loader, %function
loader:
        ldr     r6, [r0, #READ_CELL]
        movw    r12, #:lower16:IWDG1_BASE
        movt    r12, #:upper16:IWDG1_BASE
        movw    r11, #IWDG_KEY_REFRESH
        movs    r7, #0
        cbz     r3, done                @ nothing to program: never wait for data

@ Wait until the host has queued a whole block. Both pointers move in whole blocks and the
@ host always leaves one block free, so the ring holds data exactly when they differ.
next:   str     r11, [r12, #IWDG_KR]
        ldr     r7, [r0]                @ write pointer
        cbz     r7, done
        cmp     r7, r6
        beq     next

@ A flash word never straddles the banks, and the addresses only grow, so once in bank 2 the
@ stream stays there.
        lsls    r7, r2, #31 - BANK2_BIT @ the bank bit into the sign
        it      mi
        orrmi   r5, r5, #BANK_REGISTERS
        movs    r7, #CR_PG
        str     r7, [r5, #FLASH_CR]
copy:   dsb     sy
        ldr     r7, [r6], #4
        str     r7, [r2], #4
        dsb     sy
        cmp     r6, r1
        it      hs
        addhs   r6, r0, #DATA_START     @ wrap to the data start
        lsls    r7, r2, #32 - FLASH_WORD_BITS @ the offset in the flash word: the host starts
        bne     copy                    @ on one, so a block ends at the next word boundary

busy:   ldr     r7, [r5, #FLASH_SR]
        tst     r7, #SR_QW
        bne     busy
        ldr     r8, error_mask
        tst     r7, r8
        it      ne
        movne   r6, #0                  @ an error: the read pointer tells the host so
        str     r6, [r0, #READ_CELL]    @ else the block is in flash: its slot may be reused
        cbz     r6, done
        subs    r3, r3, #1
        bne     next

done:   mov     r0, r7
        .org    0x64, 0
stop:   bkpt    #0

        .org    0x68, 0
@ FLASH_SR1 error flags: WRPERR, PGSERR, STRBERR, INCERR, OPERR, RDPERR, RDSERR, SNECCERR,
@ DBECCERR (bits 17-19, 21-26).
error_mask:
        .word   0x07EE0000
