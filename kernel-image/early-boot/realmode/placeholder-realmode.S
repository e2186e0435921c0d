/* Placeholder, not yet built: the real-mode setup that the setup header's jump enters at 0x26C.
 * Until it exists, a loader that starts the image in real mode stops here. */
        .section .head.realmode, "ax"
        .code16
        .globl realmode_setup_entry
        .hidden realmode_setup_entry
realmode_setup_entry:
        cli
1:      hlt
        jmp     1b
