/*
 * Builds each Block by mapping the page-rounded room plus one extra page, making that last page
 * PROT_NONE, and poisoning the whole room for AddressSanitizer. place() then unpoisons only the
 * requested tail, so bytes below and past the data are both off limits. Without AddressSanitizer,
 * poison and unpoison do nothing.
 */
#include "guard_page.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define GUARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GUARD_ASAN 1
#endif
#endif
#ifdef GUARD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace guard {

namespace {

void poison(const void* p, size_t n)
{
#ifdef GUARD_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void unpoison(const void* p, size_t n)
{
#ifdef GUARD_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace

Block::Block(size_t capacity)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, a capacity of 5000 gives 8192 and a capacity
    // of 0 gives 0.
    const size_t room = (capacity + page - 1) / page * page;
    void* m = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return;
    if (mprotect(static_cast<unsigned char*>(m) + room, page, PROT_NONE) != 0) {
        munmap(m, room + page);
        return;
    }
    base_ = static_cast<unsigned char*>(m);
    room_ = room;
    mapped_ = room + page;
    poison(base_, room_);
}

Block::~Block()
{
    if (!base_)
        return;
    unpoison(base_, room_);
    munmap(base_, mapped_);
}

void* Block::place(size_t bytes)
{
    if (!base_ || bytes > room_)
        return nullptr;
    // Ends the data at the guard page: with room 8192, 100 bytes start at offset 8092.
    unsigned char* p = base_ + (room_ - bytes);
    poison(base_, room_ - bytes);
    unpoison(p, bytes);
    return p;
}

}  // namespace guard
