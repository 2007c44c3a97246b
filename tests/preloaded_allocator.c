/* A memory allocator to preload in place of the C library's, as tcmalloc,
   jemalloc or mimalloc are: blocks of power-of-two sizes carved from one
   reserved arena, freed blocks kept for reuse. Like any such allocator, its
   blocks end the process when the C library's free() is handed one. */
#include <malloc.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#define ARENA ((size_t)1 << 38)
#define HEADER 16 /* the block's class and offset, then a zero where the C library keeps a size */

static char *arena, *next;
static void *free_blocks[64];
static char busy;

static void lock(void) { while (__atomic_test_and_set(&busy, __ATOMIC_ACQUIRE)) {} }
static void unlock(void) { __atomic_clear(&busy, __ATOMIC_RELEASE); }

static void *take(size_t size, size_t alignment) {
    size_t class = 5;
    while (((size_t)1 << class) < size + alignment + HEADER) class++;
    lock();
    if (!arena) next = arena = mmap(0, ARENA, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    char *block = free_blocks[class];
    if (block) free_blocks[class] = *(void **)block;
    else next = (block = next) + ((size_t)1 << class);
    unlock();
    char *start = (char *)(((uintptr_t)block + HEADER + alignment - 1) & ~(uintptr_t)(alignment - 1));
    ((size_t *)start)[-2] = class | (size_t)(start - block) << 8;
    ((size_t *)start)[-1] = 0;
    return start;
}

static int ours(void *p) { return (char *)p >= arena && (char *)p < arena + ARENA; }
static size_t room(void *p) { size_t h = ((size_t *)p)[-2]; return ((size_t)1 << (h & 255)) - (h >> 8); }

void free(void *p) {
    if (!p || !ours(p)) return;  /* the C library's own blocks are left alone */
    char *block = (char *)p - (((size_t *)p)[-2] >> 8);
    lock();
    *(void **)block = free_blocks[((size_t *)p)[-2] & 255];
    free_blocks[((size_t *)p)[-2] & 255] = block;
    unlock();
}
void *malloc(size_t size) { return take(size, 16); }
void *calloc(size_t n, size_t size) { return memset(take(n * size, 16), 0, n * size); }
void *realloc(void *p, size_t size) {
    if (!p) return malloc(size);
    size_t old = ours(p) ? room(p) : malloc_usable_size(p);
    void *q = memcpy(malloc(size), p, old < size ? old : size);
    free(p);
    return q;
}
char *strdup(const char *s) { return memcpy(malloc(strlen(s) + 1), s, strlen(s) + 1); }
int posix_memalign(void **p, size_t alignment, size_t size) { *p = take(size, alignment < 16 ? 16 : alignment); return 0; }
void *aligned_alloc(size_t alignment, size_t size) { return take(size, alignment < 16 ? 16 : alignment); }
void *memalign(size_t alignment, size_t size) { return take(size, alignment < 16 ? 16 : alignment); }
