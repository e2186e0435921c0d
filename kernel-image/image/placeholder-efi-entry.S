/* Placeholder, not yet built: the EFI entry points. The PE entry reports that the image cannot be
 * started, so a caller gets a status instead of a hung machine; the hand-over entries, which never
 * return, stop the processor. The real EFI entry stub replaces this file and keeps the names and the
 * 0x200 distance between the two hand-over entries. */
        .section .text.efi_entry, "ax"

        /* EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE, EFI_SYSTEM_TABLE *): the PE entry point. */
        .code64
        .globl efi_image_entry
        .hidden efi_image_entry
efi_image_entry:
        movabsq $0x8000000000000001, %rax       /* EFI_LOAD_ERROR */
        ret

        /* uint32_t mixed_pe_entry32(handle, system table): the IA-32 entry of the ".compat" record,
         * 32-bit UEFI calling convention. */
        .code32
        .globl mixed_pe_entry32
        .hidden mixed_pe_entry32
mixed_pe_entry32:
        movl    $0x80000003, %eax               /* EFI_UNSUPPORTED, 32-bit */
        ret

        .section .text.efi_handover, "ax"
        .balign 16
        /* void efi_handover_entry32(void): protected-mode start + handover_offset; 32-bit call with
         * return address, image handle, system table and boot_params on the stack. */
        .code32
        .globl efi_handover_entry32
        .hidden efi_handover_entry32
efi_handover_entry32:
        cli
1:      hlt
        jmp     1b

        /* void efi_handover_entry64(handle, system table, boot_params): System V, 0x200 further. */
        .org    0x200
        .code64
        .globl efi_handover_entry64
        .hidden efi_handover_entry64
efi_handover_entry64:
        cli
1:      hlt
        jmp     1b
