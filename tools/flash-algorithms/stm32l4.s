@ CMSIS flash algorithm for the STM32L4 flash controller, Cortex-M4, made for the 1 MB devices.
@ Registers, bits and keys: RM0351, sections "Flash registers", "Independent watchdog (IWDG)"
@ and "Debug support (DBG)". Loaded anywhere in RAM: the code is position independent.
@ Every routine returns 0 on success and 1 on failure. Init stores one static word at r9 (the
@ image's last word): 1 when the flash has two banks. Later routines rely on the caller
@ keeping r9 as Init left it, and all of them preserve r9 and sp.

        .syntax unified
        .cpu    cortex-m4
        .thumb
        .text

        .equ    FLASH_BASE, 0x40022000
        .equ    FLASH_ACR,  0x00
        .equ    FLASH_KEYR, 0x08
        .equ    FLASH_SR,   0x10
        .equ    FLASH_CR,   0x14
        .equ    FLASH_OPTR, 0x20

        .equ    SR_BSY,    1 << 16
        .equ    SR_ERRORS, 0xC3FA       @ OPTVERR RDERR FASTERR MISERR PGSERR SIZERR PGAERR
                                        @ WRPERR PROGERR OPERR
        .equ    SR_FLAGS,  SR_ERRORS | 1   @ and EOP

        .equ    CR_PG,   1 << 0
        .equ    CR_PER,  1 << 1
        .equ    CR_MER1, 1 << 2
        .equ    CR_PNB_SHIFT, 3          @ PNB[7:0] in bits 3 to 10, BKER in bit 11
        .equ    CR_MER2, 1 << 15
        .equ    CR_STRT, 1 << 16
        .equ    CR_LOCK, 1 << 31

        .equ    OPTR_IWDG_SW,  16        @ 0: the hardware watchdog runs from reset
        .equ    OPTR_DUALBANK, 21

        .equ    KEY1, 0x45670123
        .equ    KEY2, 0xCDEF89AB


        .equ    DBGMCU_IDCODE, 0xE0042000
        .equ    DEV_ID_L47X,   0x415     @ STM32L47x/L48x: 1 MB is always two banks

        .equ    FLASH_START, 0x08000000
        .equ    PAGE_SHIFT,  11          @ 2 KB pages

        .include "watchdog.inc"
        .include "checksum.inc"

@ Makes sure that earlier writes to flash have reached the controller before it is polled.
        .org    0x20
        .type   barrier, %function
barrier:
        dsb     sy
        bx      lr

@ r0 = 1 when the flash has two banks, else 0: always on the STM32L47x/L48x (DEV_ID in
@ DBGMCU_IDCODE), else as the DUALBANK option bit selects.
        .org    0x26
        .type   dual_bank, %function
dual_bank:
        ldr     r0, =DBGMCU_IDCODE
        ldr     r0, [r0]
        ubfx    r0, r0, #0, #12         @ DEV_ID
        movw    r1, #DEV_ID_L47X
        cmp     r0, r1
        beq     1f
        ldr     r0, =FLASH_BASE
        ldr     r0, [r0, #FLASH_OPTR]
        ubfx    r0, r0, #OPTR_DUALBANK, #1
        bx      lr
1:      movs    r0, #1
        bx      lr

@ r0 = address -> r0 = PER with the page number and bank of the page that holds it, ready for
@ FLASH_CR, or 0 when the address is outside the flash. In a dual-bank device bank 2 starts at
@ 0x08080000 and page 256 from the start is page 0 of bank 2, so BKER (bit 11) is simply bit 8
@ of the page index from the start of flash.
        .type   bank_page, %function
bank_page:
        sub     r0, r0, #FLASH_START
        lsrs    r0, r0, #PAGE_SHIFT
        ldr     r1, [r9]
        and     r1, r1, #1
        adds    r1, r1, #8              @ 256 pages in one bank, 512 in two
        lsr     r2, r0, r1
        cbnz    r2, 1f
        lsls    r0, r0, #CR_PNB_SHIFT
        adds    r0, r0, #CR_PER
        bx      lr
1:      movs    r0, #0
        bx      lr

@ Unlocks FLASH_CR when it is locked; a key sequence written to an unlocked controller would
@ lock it until the next reset.
        .type   unlock, %function
unlock:
        ldr     r0, =FLASH_BASE
        ldr     r1, [r0, #FLASH_CR]
        cmp     r1, #0                  @ LOCK is the sign bit
        bge     1f
        ldr     r1, =KEY1
        str     r1, [r0, #FLASH_KEYR]
        ldr     r1, =KEY2
        str     r1, [r0, #FLASH_KEYR]
1:      bx      lr

@ Waits until the controller is idle, then clears the flags left by earlier operations (an
@ error flag still set would make the next operation fail with PGSERR). Keeps r3.
        .type   ready, %function
ready:
        push    {r3, lr}
        bl      wait                    @ leaves r2 = FLASH_BASE
        movw    r0, #SR_FLAGS
        str     r0, [r2, #FLASH_SR]
        pop     {r3, pc}

@ Init(address, clock, function)
        .org    0x86
        .type   Init, %function
Init:
        push    {r4, lr}
        ldr     r4, =FLASH_BASE
        bl      unlock
        movs    r0, #0
        str     r0, [r4, #FLASH_ACR]
        bl      dual_bank
        str     r0, [r9]
        ldr     r0, [r4, #FLASH_OPTR]
        lsls    r0, r0, #31 - OPTR_IWDG_SW
        it      pl
        blpl    watchdog_setup
        bl      ready
        movs    r0, #0
        pop     {r4, pc}

@ UnInit(function): locks the controller again.
        .org    0xB0
        .type   UnInit, %function
UnInit:
        ldr     r0, =FLASH_BASE
        movs    r1, #1
        lsls    r1, r1, #31             @ CR_LOCK
        str     r1, [r0, #FLASH_CR]
        movs    r0, #0
        bx      lr

@ Not referenced by the algorithm record: a BlankCheck that leaves the check to the host.
        .org    0xBC
        .type   BlankCheck, %function
BlankCheck:
        movs    r0, #1
        bx      lr

@ EraseChip(): mass erase of both banks (of the one bank of a single-bank device).
        .org    0xC0
        .type   EraseChip, %function
EraseChip:
        push    {r4, lr}
        bl      ready
        ldr     r4, =FLASH_BASE
        movs    r3, #CR_MER1
        ldr     r0, [r9]
        cbz     r0, 1f
        orr     r3, r3, #CR_MER2
1:      str     r3, [r4, #FLASH_CR]
        orr     r3, r3, #CR_STRT
        str     r3, [r4, #FLASH_CR]
        bl      wait
        bl      end_operation
        pop     {r4, pc}

@ EraseSector(address): erases the page that holds the address, in its bank.
        .org    0xEA
        .type   EraseSector, %function
EraseSector:
        push    {r4, lr}
        bl      bank_page
        cbz     r0, 1f
        mov     r3, r0
        bl      ready
        ldr     r4, =FLASH_BASE
        str     r3, [r4, #FLASH_CR]
        orr     r3, r3, #CR_STRT
        str     r3, [r4, #FLASH_CR]
        bl      wait
        bl      end_operation
        pop     {r4, pc}
1:      movs    r0, #1
        pop     {r4, pc}

@ Waits while the controller is busy, refreshing the watchdog, then returns the error flags of
@ FLASH_SR in r0 (0 when none). The flags stay set, so that the cause of a failure can be read
@ afterwards. Keeps r3; leaves r2 = FLASH_BASE.
        .type   wait, %function
wait:
        ldr     r1, =IWDG_BASE
        movw    r0, #IWDG_KEY_REFRESH
        ldr     r2, =FLASH_BASE
1:      str     r0, [r1, #IWDG_KR]
        ldr     r12, [r2, #FLASH_SR]
        tst     r12, #SR_BSY
        bne     1b
        ldr     r0, [r2, #FLASH_SR]
        movw    r1, #SR_ERRORS
        ands    r0, r0, r1
        bx      lr

@ ProgramPage(address, byte count, data): programs double-words; the byte count is raised to
@ the next multiple of 8.
        .org    0x136
        .type   ProgramPage, %function
ProgramPage:
        push    {r4-r6, lr}
        mov     r5, r0
        mov     r6, r2
        adds    r3, r1, #7
        bic     r3, r3, #7
        bl      ready
        ldr     r4, =FLASH_BASE
        movs    r0, #CR_PG
        str     r0, [r4, #FLASH_CR]
        movs    r0, #0
1:      cbz     r3, 2f
        ldr     r0, [r6], #4
        str     r0, [r5], #4
        ldr     r0, [r6], #4
        str     r0, [r5], #4
        bl      barrier
        bl      wait
        cbnz    r0, 2f
        subs    r3, r3, #8
        b       1b
2:      bl      end_operation
        pop     {r4-r6, pc}

@ r0 = error flags -> r0 = 1 when there are any, else 0; clears the operation bits of FLASH_CR.
        .type   end_operation, %function
end_operation:
        ldr     r2, =FLASH_BASE
        movs    r1, #0
        str     r1, [r2, #FLASH_CR]
        cbz     r0, 1f
        movs    r0, #1
1:      bx      lr

@ The hardware watchdog is on: stretch it (watchdog.inc).
        .type   watchdog_setup, %function
watchdog_setup:
        stretch_watchdog
        bx      lr

        .balign 4, 0
        .ltorg
        .org    0x1B8, 0
static_base:
        .word   0
