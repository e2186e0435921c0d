/* zstd is built with DEBUGLEVEL 0: assertions compile to nothing; static_assert is the C11 one. */
#pragma once

#define assert(condition) ((void)0)
#ifndef __cplusplus
#define static_assert _Static_assert
#endif
