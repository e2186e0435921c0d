/* The layout of what the 64-bit exception entry stubs push, for the assembly; the C++ view is
 * early::register_frame (cpu/register-frame.h), checked against these values. */
#pragma once

#define REGISTER_FRAME_SAVED_REGISTERS 15
#define REGISTER_FRAME_ERROR_CODE (REGISTER_FRAME_SAVED_REGISTERS * 8)
