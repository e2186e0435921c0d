/* zstd only allocates when asked to create its own contexts; the unpacker gives it a static one, so
 * an allocation here always fails and a free has nothing to do. */
#pragma once

#define malloc(size) ((void)(size), (void *)0)
#define calloc(count, size) ((void)(count), (void)(size), (void *)0)
#define free(p) ((void)(p))
