@ CMSIS flash algorithm for the STM32F1 flash program and erase controller (FPEC), Cortex-M3.
@ Registers, bits and keys: RM0008, sections "Flash memory interface registers" and
@ "Independent watchdog (IWDG)".
@ Loaded anywhere in RAM: the code is position independent (relative branches, literals loaded
@ relative to pc). Every routine returns 0 on success and 1 on failure.

        .syntax unified
        .cpu    cortex-m3
        .thumb
        .text

        .equ    FLASH_BASE, 0x40022000
        .equ    FLASH_KEYR, 0x04
        .equ    FLASH_SR,   0x0C
        .equ    FLASH_CR,   0x10
        .equ    FLASH_AR,   0x14
        .equ    FLASH_OBR,  0x1C

        .equ    OBR_WDG_SW, 2           @ 0: the hardware watchdog runs from reset

        .equ    SR_BSY,      1 << 0
        .equ    SR_PGERR,    1 << 2
        .equ    SR_WRPRTERR, 1 << 4
        .equ    SR_EOP,      1 << 5
        .equ    SR_ERRORS,   SR_PGERR | SR_WRPRTERR
        .equ    SR_FLAGS,    SR_EOP | SR_WRPRTERR | SR_PGERR

        .equ    CR_PG,   1 << 0
        .equ    CR_PER,  1 << 1
        .equ    CR_MER,  1 << 2
        .equ    CR_STRT, 1 << 6

        .equ    KEY1, 0x45670123
        .equ    KEY2, 0xCDEF89AB


        .include "watchdog.inc"
        .include "checksum.inc"

@ The unlock sequence: the two key words to FLASH_KEYR, in this order. Clobbers r0, r1.
        .org    0x20
        .type   unlock, %function
unlock:
        ldr     r0, =FLASH_BASE
        ldr     r1, =KEY1
        str     r1, [r0, #FLASH_KEYR]
        ldr     r1, =KEY2
        str     r1, [r0, #FLASH_KEYR]
        bx      lr

@ Init(address, clock, function): clears the status flags left over from earlier operations
@ and stretches a hardware watchdog (below, where there is room for it).
        .org    0x2E
        .type   Init, %function
Init:
        b       init

@ Not referenced by the algorithm record, which has no UnInit: the controller locks again at the
@ chip reset that ends every operation.
        .org    0x38
        .type   UnInit, %function
UnInit:
        movs    r0, #0
        bx      lr

@ EraseChip(): mass erase of the main flash memory. A write-protected page makes the controller
@ refuse the erase and raise WRPRTERR, which is reported as a failure.
        .org    0x3C
        .type   EraseChip, %function
EraseChip:
        push    {r4, lr}
        ldr     r4, =FLASH_BASE
        ldr     r0, [r4, #FLASH_CR]
        lsls    r0, r0, #24             @ LOCK (bit 7) into the sign
        bpl     1f
        bl      unlock
1:      bl      wait
        movs    r0, #SR_FLAGS
        str     r0, [r4, #FLASH_SR]
        movs    r0, #CR_MER
        str     r0, [r4, #FLASH_CR]
        movs    r0, #CR_MER | CR_STRT
        str     r0, [r4, #FLASH_CR]
        bl      wait
        movs    r0, #0
        str     r0, [r4, #FLASH_CR]     @ clears MER
        ldr     r0, [r4, #FLASH_SR]
        ands    r0, r0, #SR_ERRORS
        it      ne
        movne   r0, #1
        pop     {r4, pc}

@ EraseSector(address): erases the page that holds the address.
        .org    0x72
        .type   EraseSector, %function
EraseSector:
        push    {r4-r6, lr}
        mov     r5, r0
        ldr     r4, =FLASH_BASE
        ldr     r0, [r4, #FLASH_CR]
        lsls    r0, r0, #24
        bpl     1f
        bl      unlock
1:      bl      wait
        movs    r0, #SR_FLAGS
        str     r0, [r4, #FLASH_SR]
        movs    r0, #CR_PER
        str     r0, [r4, #FLASH_CR]
        str     r5, [r4, #FLASH_AR]
        movs    r0, #CR_PER | CR_STRT
        str     r0, [r4, #FLASH_CR]
        bl      wait
        movs    r0, #0
        str     r0, [r4, #FLASH_CR]     @ clears PER
        ldr     r0, [r4, #FLASH_SR]
        ands    r0, r0, #SR_ERRORS
        it      ne
        movne   r0, #1
        pop     {r4-r6, pc}

@ ProgramPage(address, byte count, data): programs byte count / 2 half-words and reads each
@ one back. The controller skips a half-word whose cell is not erased (PGERR) or is write
@ protected (WRPRTERR), so the read-back catches every refused write.
        .org    0xAC
        .type   ProgramPage, %function
ProgramPage:
        push    {r3-r7, lr}
        mov     r5, r0
        lsrs    r6, r1, #1
        mov     r7, r2
        ldr     r4, =FLASH_BASE
        ldr     r0, [r4, #FLASH_CR]
        lsls    r0, r0, #24
        bpl     1f
        bl      unlock
1:      bl      wait
        cbz     r6, 4f
2:      movs    r0, #CR_PG
        str     r0, [r4, #FLASH_CR]
        ldrh    r0, [r7], #2
        strh    r0, [r5]
        bl      wait
        ldrh    r1, [r5], #2
        cmp     r0, r1
        bne     5f
        subs    r6, r6, #1
        bne     2b
4:      movs    r0, #0
        str     r0, [r4, #FLASH_CR]     @ clears PG
        pop     {r3-r7, pc}
5:      movs    r0, #0
        str     r0, [r4, #FLASH_CR]
        movs    r0, #1
        pop     {r3-r7, pc}

@ The rest of Init. A hardware watchdog (option bytes) runs from reset with a period of about
@ 410 ms, shorter than a download: stretch it (watchdog.inc) to about 26 s.
        .type   init, %function
init:
        ldr     r0, =FLASH_BASE
        movs    r1, #SR_FLAGS
        str     r1, [r0, #FLASH_SR]
        ldr     r1, [r0, #FLASH_OBR]
        lsls    r1, r1, #31 - OBR_WDG_SW
        bmi     2f                      @ software watchdog: left alone
        stretch_watchdog
2:      movs    r0, #0
        bx      lr

@ Waits while the controller (r4 = FLASH_BASE) is busy, refreshing the watchdog, which is
@ harmless when it is not running. Keeps r0 and r3 to r7; clobbers r1, r2 and r12.
        .type   wait, %function
wait:
        ldr     r1, =IWDG_BASE
        movw    r2, #IWDG_KEY_REFRESH
1:      str     r2, [r1, #IWDG_KR]
        ldr     r12, [r4, #FLASH_SR]
        tst     r12, #SR_BSY
        bne     1b
        bx      lr

        .balign 4, 0
        .ltorg
